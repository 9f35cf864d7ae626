# The video interface: retrace clock, presentation and pacing, copies and
# display settings, on a manual clock with the renderer's interface recorded.
set(_video_oracle CORVATH_TEST_SOURCE="${TEST_SOURCE_DIR}")

corvath_test(video_retrace SOURCES vi_retrace_test.cpp)
target_compile_definitions(test_video_retrace PRIVATE ${_video_oracle})
