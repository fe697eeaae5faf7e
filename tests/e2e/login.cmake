# login and logout through the built binary against the fake backend.
bv_test(NAME cli_login_test LABEL e2e SOURCES login_test.cpp
        LIBS brisvane_testsupport_process brisvane_testsupport_backend)
target_compile_definitions(cli_login_test PRIVATE BRISVANE_CLI="$<TARGET_FILE:brisvane-cli>")
add_dependencies(cli_login_test brisvane-cli)
