/* Stands in for a client older than the object interface: the old entry points only. */
__declspec(dllexport) long isc_attach_database(void) {
  return 0;
}
