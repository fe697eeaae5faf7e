/* Stands in for a client whose own DLL is missing beside it. */
__declspec(dllimport) int standin_dependency_value(void);

__declspec(dllexport) void* fb_get_master_interface(void) {
  static int value;
  value = standin_dependency_value();
  return &value;
}
