bv_test(NAME cli_sync_lock_test LABEL e2e SOURCES sync_lock_test.cpp
  LIBS brisvane_testsupport_process brisvane_platform)
target_compile_definitions(cli_sync_lock_test PRIVATE BRISVANE_CLI="$<TARGET_FILE:brisvane-cli>")
add_dependencies(cli_sync_lock_test brisvane-cli)
