/* A DLL that the next stand-in needs and that is left out beside it. */
__declspec(dllexport) int standin_dependency_value(void) {
  return 42;
}
