# Guest OS services: thread records, fibers, scheduler, sleep and wake-up,
# contexts, interrupts, sleep timers and time calls.
corvath_ppc_program(ppc_os_records SOURCES ${TEST_SOURCE_DIR}/ppc_os_records.c)
corvath_test(os_records LAYER corvath_os SOURCES os_records_test.cpp)
corvath_test_uses_ppc(os_records ppc_os_records)

# With the example guest's translated functions (its OSSaveContext) and its
# guest threads; the deterministic clock is on for the whole process.
corvath_test(os_threads SOURCES os_threads_test.cpp ${CMAKE_SOURCE_DIR}/tests/guest/example_guest.cpp
  ${CMAKE_SOURCE_DIR}/tests/guest/example_guest_threads.cpp)
add_dependencies(test_os_threads example_disc)

# Paths that end the process, in forked children that map guest memory each.
corvath_test(os_fatal LAYER corvath_os SOURCES os_fatal_test.cpp ${CMAKE_SOURCE_DIR}/tests/guest/example_guest.cpp)
add_dependencies(test_os_fatal example_disc)

# The same machinery on the host clock.
corvath_test(os_realtime SOURCES os_realtime_test.cpp ${CMAKE_SOURCE_DIR}/tests/guest/example_guest.cpp)
add_dependencies(test_os_realtime example_disc)
