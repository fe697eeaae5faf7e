/* Stands in for a usable client: it has the one entry point the agent resolves. */
__declspec(dllexport) void* fb_get_master_interface(void) {
  return 0;
}
