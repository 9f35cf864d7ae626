# Guest OS services: console output, fatal stops, cache operations and stubs.
corvath_ppc_program(ppc_printf_probe SOURCES ${TEST_SOURCE_DIR}/ppc_printf_probe.c ${TEST_SOURCE_DIR}/ppc_printf_probe_stub.S)
corvath_test(os_guest_console SOURCES guest_console_test.cpp)
corvath_test_uses_ppc(os_guest_console ppc_printf_probe)
