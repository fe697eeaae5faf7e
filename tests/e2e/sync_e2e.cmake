# The sync commands through the built binary against a real Firebird database and the fake
# backend.
bv_test(NAME cli_sync_test LABEL e2e SOURCES sync_test.cpp
        LIBS brisvane_testsupport_process brisvane_testsupport_backend brisvane_testsupport_fb
             brisvane_testsupport_erp brisvane_firebird brisvane_state brisvane_core)
target_compile_definitions(cli_sync_test PRIVATE
  BRISVANE_CLI="$<TARGET_FILE:brisvane-cli>"
  BRISVANE_EXAMPLE_MAPPINGS="${CMAKE_SOURCE_DIR}/examples/mappings/outbound")
add_dependencies(cli_sync_test brisvane-cli)
