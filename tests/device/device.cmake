# The renderer's device start-up, window and events. Those with a window run
# under an X server of their own.
corvath_test(device_units SOURCES device_units_test.cpp)
corvath_test(device_startup SOURCES device_startup_test.cpp XVFB)
corvath_test(device_window_events SOURCES device_window_events_test.cpp XVFB)
# Frames into the window, read back from the X server; with the frame worker
# and presenter threads, and with the main thread doing their part.
corvath_test(device_frames_present SOURCES device_frames_test.cpp XVFB TIMEOUT 120)
corvath_test(device_frames_sync SOURCES device_frames_test.cpp XVFB TIMEOUT 120 ENV DEVICE_FRAMES_SYNC=1)
corvath_test(device_present_rules SOURCES device_present_rules_test.cpp)
corvath_test(device_gfx_gpu SOURCES device_gfx_gpu_test.cpp ENV EGL_PLATFORM=surfaceless)
corvath_test(device_blob_cache SOURCES device_blob_cache_test.cpp ENV EGL_PLATFORM=surfaceless)
corvath_fuzz_target(blob_cache_row SOURCES blob_cache_row_fuzz.cpp CORPUS corpus/blob_cache_row)
corvath_fuzz_target(blob_cache_file SOURCES blob_cache_file_fuzz.cpp CORPUS corpus/blob_cache_file)
corvath_test(device_capture_offscreen SOURCES device_capture_offscreen_test.cpp ENV EGL_PLATFORM=surfaceless)
corvath_test(device_imgui_offscreen SOURCES device_imgui_offscreen_test.cpp ENV EGL_PLATFORM=surfaceless)
corvath_test(device_imgui_overlay SOURCES device_imgui_overlay_test.cpp XVFB TIMEOUT 120)
# The settings overlay's FPS window through the frame worker, as the retrace path draws it.
corvath_test(device_overlay_worker SOURCES device_overlay_worker_test.cpp LIBS dep::imgui XVFB TIMEOUT 120)
# A capture from real frames in a window, decoded by ImageMagick.
corvath_test(device_frame_capture SOURCES device_frame_capture_test.cpp XVFB TIMEOUT 120)
# The pipeline cache across two renderer starts, read with the sqlite3 tool.
corvath_test(device_pipeline_cache SOURCES device_pipeline_cache_test.cpp XVFB TIMEOUT 120)
