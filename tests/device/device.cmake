# The renderer's device start-up, window and events. Those with a window run
# under an X server of their own.
corvath_test(device_units SOURCES device_units_test.cpp)
corvath_test(device_startup SOURCES device_startup_test.cpp XVFB)
corvath_test(device_window_events SOURCES device_window_events_test.cpp XVFB)
corvath_test(device_blob_cache SOURCES device_blob_cache_test.cpp ENV EGL_PLATFORM=surfaceless)
corvath_fuzz_target(blob_cache_row SOURCES blob_cache_row_fuzz.cpp CORPUS corpus/blob_cache_row)
corvath_test(device_capture_offscreen SOURCES device_capture_offscreen_test.cpp ENV EGL_PLATFORM=surfaceless)
corvath_test(device_imgui_offscreen SOURCES device_imgui_offscreen_test.cpp ENV EGL_PLATFORM=surfaceless)
corvath_test(device_imgui_overlay SOURCES device_imgui_overlay_test.cpp XVFB)
