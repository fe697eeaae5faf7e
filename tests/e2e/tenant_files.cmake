bv_test(NAME cli_tenant_files_test LABEL e2e SOURCES tenant_files_test.cpp
  LIBS brisvane_testsupport_process brisvane_platform)
target_compile_definitions(cli_tenant_files_test PRIVATE BRISVANE_CLI="$<TARGET_FILE:brisvane-cli>")
add_dependencies(cli_tenant_files_test brisvane-cli)
