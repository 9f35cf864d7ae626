if(CORVATH_SANITIZE)
  # qemu cannot give AddressSanitizer its shadow (it runs out of memory), so the
  # probe is built from the check alone, uninstrumented.
  add_executable(cpu_check_probe ${TEST_SOURCE_DIR}/cpu_check_probe_main.cpp
    ${CMAKE_SOURCE_DIR}/runtime/core/host_cpu_check.cpp)
  target_include_directories(cpu_check_probe PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(cpu_check_probe PRIVATE -fno-sanitize=all)
  target_link_options(cpu_check_probe PRIVATE -fno-sanitize=all)
  target_link_libraries(cpu_check_probe PRIVATE dep::sdl2)
else()
  add_executable(cpu_check_probe ${TEST_SOURCE_DIR}/cpu_check_probe_main.cpp)
  corvath_link_all(cpu_check_probe)
endif()
set_target_properties(cpu_check_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TEST_BINARY_DIR})

corvath_test(cpu_check SOURCES cpu_check_test.cpp)
add_dependencies(test_cpu_check cpu_check_probe ostrevan)
target_compile_definitions(test_cpu_check PRIVATE
  CPU_CHECK_PROBE_PATH="$<TARGET_FILE:cpu_check_probe>"
  OSTREVAN_PATH="$<TARGET_FILE:ostrevan>"
  CPU_CHECK_OBJECT_PATH="${CMAKE_BINARY_DIR}/runtime/CMakeFiles/corvath_core.dir/core/host_cpu_check.cpp.o")

corvath_test(cpu_check_box SOURCES cpu_check_box_test.cpp XVFB TIMEOUT 120)
add_dependencies(test_cpu_check_box cpu_check_probe)
target_compile_definitions(test_cpu_check_box PRIVATE CPU_CHECK_PROBE_PATH="$<TARGET_FILE:cpu_check_probe>")
