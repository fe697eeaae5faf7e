# The employee sample database of Debian's Firebird examples through the built binary.
bv_test(NAME cli_employee_sample_test LABEL e2e SOURCES employee_sample_test.cpp
        LIBS brisvane_testsupport_process brisvane_testsupport_backend brisvane_testsupport_fb
             brisvane_firebird brisvane_core)
target_compile_definitions(cli_employee_sample_test PRIVATE BRISVANE_CLI="$<TARGET_FILE:brisvane-cli>")
add_dependencies(cli_employee_sample_test brisvane-cli)
