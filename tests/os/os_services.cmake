# Guest OS services: console output, alarms, fatal stops, cache operations, stubs,
# thread creation, mutexes, message queues and the registrations.
corvath_ppc_program(ppc_printf_probe SOURCES ${TEST_SOURCE_DIR}/ppc_printf_probe.c ${TEST_SOURCE_DIR}/ppc_printf_probe_stub.S)
corvath_test(os_guest_console LAYER corvath_os SOURCES guest_console_test.cpp)
corvath_test_uses_ppc(os_guest_console ppc_printf_probe)
corvath_test(os_alarms SOURCES alarms_test.cpp guest_entry_stubs.cpp)
corvath_test(os_fatal_stops LAYER corvath_os SOURCES fatal_stops_test.cpp)
corvath_test(os_cache_and_stubs LAYER corvath_os SOURCES cache_and_stubs_test.cpp guest_entry_stubs.cpp)
# With the example guest's OSSaveContext, as the scheduler switches threads.
corvath_test(os_sync LAYER corvath_os SOURCES sync_test.cpp ${CMAKE_SOURCE_DIR}/tests/guest/example_guest.cpp TIMEOUT 60)
add_dependencies(test_os_sync example_disc)
