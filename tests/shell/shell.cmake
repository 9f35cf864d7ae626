# The host shell checked from outside: real processes with their own HOME.
add_executable(shell_crash_probe ${TEST_SOURCE_DIR}/crash_probe_main.cpp)
set_target_properties(shell_crash_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TEST_BINARY_DIR})
corvath_link_all(shell_crash_probe)

corvath_test(shell_crash_reports SOURCES crash_reports_test.cpp)
add_dependencies(test_shell_crash_reports shell_crash_probe)
target_compile_definitions(test_shell_crash_reports PRIVATE CRASH_PROBE_PATH="$<TARGET_FILE:shell_crash_probe>")

corvath_test(shell_startup SOURCES startup_test.cpp XVFB)
add_dependencies(test_shell_startup ostrevan-example ostrevan example_disc)
target_compile_definitions(test_shell_startup PRIVATE
  OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>" OSTREVAN_PATH="$<TARGET_FILE:ostrevan>"
  EXAMPLE_DISC_PATH="${EXAMPLE_DISC}")

corvath_test(shell_units SOURCES shell_units_test.cpp)

corvath_test(shell_messages SOURCES messages_test.cpp)
add_dependencies(test_shell_messages ostrevan-example ostrevan)
target_compile_definitions(test_shell_messages PRIVATE
  OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>" OSTREVAN_PATH="$<TARGET_FILE:ostrevan>")
