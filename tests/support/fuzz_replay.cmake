# The replay main with a probe target, built with AddressSanitizer in every build.
add_executable(replay_probe ${CMAKE_SOURCE_DIR}/tests/support/fuzz_replay.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/replay_probe_target.cpp)
target_compile_options(replay_probe PRIVATE -fsanitize=address -fno-omit-frame-pointer -g)
target_link_options(replay_probe PRIVATE -fsanitize=address)
set_target_properties(replay_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TEST_BINARY_DIR})
corvath_test(fuzz_replay LAYER corvath_platform SOURCES fuzz_replay_test.cpp)
add_dependencies(test_fuzz_replay replay_probe)
target_compile_definitions(test_fuzz_replay PRIVATE REPLAY_PROBE_PATH="$<TARGET_FILE:replay_probe>")
