# status and failed through the built binary after real cycles: a real Firebird database, the
# fake backend on loopback.
bv_test(NAME cli_operate_test LABEL e2e SOURCES operate_test.cpp
        LIBS brisvane_testsupport_process brisvane_testsupport_backend brisvane_testsupport_fb
             brisvane_testsupport_erp brisvane_firebird brisvane_state brisvane_platform
             brisvane_core)
target_compile_definitions(cli_operate_test PRIVATE
  BRISVANE_CLI="$<TARGET_FILE:brisvane-cli>"
  BRISVANE_EXAMPLE_MAPPINGS="${CMAKE_SOURCE_DIR}/examples/mappings/outbound")
add_dependencies(cli_operate_test brisvane-cli)
