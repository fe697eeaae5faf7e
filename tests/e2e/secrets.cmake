# Secrets never shown: login, failing sync cycles and logout through the built binary.
bv_test(NAME cli_secrets_test LABEL e2e SOURCES secrets_test.cpp
        LIBS brisvane_testsupport_process brisvane_testsupport_backend brisvane_testsupport_fb
             brisvane_testsupport_erp brisvane_firebird brisvane_core)
target_compile_definitions(cli_secrets_test PRIVATE
  BRISVANE_CLI="$<TARGET_FILE:brisvane-cli>"
  BRISVANE_EXAMPLE_MAPPINGS="${CMAKE_SOURCE_DIR}/examples/mappings/outbound")
add_dependencies(cli_secrets_test brisvane-cli)
