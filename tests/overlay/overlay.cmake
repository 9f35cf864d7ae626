# Discord presence: the client against a peer that plays the Discord client,
# and ostrevan-example's start-up presence.
corvath_test(presence_ipc SOURCES presence_ipc_test.cpp TIMEOUT 120)
corvath_fuzz_target(presence_reply SOURCES presence_reply_fuzz.cpp CORPUS fuzz/presence_reply)

corvath_test(example_guest_presence SOURCES example_presence_test.cpp XVFB)
add_dependencies(test_example_guest_presence ostrevan-example)
target_compile_definitions(test_example_guest_presence PRIVATE OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>")

# The settings overlay: its state and events, menus, controller page, start-up
# screen and rebinding, against the renderer double (renderer_double.cpp).
set(_overlay_renderer_wraps _Z23halden_set_display_modej _Z23halden_get_display_modev _Z16halden_set_vsyncb
  _Z34halden_set_frame_interpolation_fpsj _Z30halden_set_disable_copy_filterb _Z23HaldenSetTexturePatchesb
  _Z20HaldenGetPictureSizePjS_ _Z18halden_get_backendv _Z25halden_get_present_timingP19HaldenPresentTiming
  _Z28halden_wait_for_frame_workerv halden_set_skip_unready_pipelines halden_get_queued_pipeline_count)
function(corvath_overlay_test name)
  cmake_parse_arguments(O "XVFB" "" "SOURCES;WRAPS;LIBS;ENV" ${ARGN})
  set(options ENV SDL_AUDIODRIVER=dummy SDL_VIDEODRIVER=dummy ${O_ENV})
  if(O_XVFB)
    set(options XVFB ENV SDL_AUDIODRIVER=dummy ${O_ENV})
  endif()
  corvath_test(${name} SOURCES ${O_SOURCES} renderer_double.cpp LIBS dep::toml11 dep::imgui ${O_LIBS} ${options})
  foreach(w ${_overlay_renderer_wraps} ${O_WRAPS})
    target_link_options(test_${name} PRIVATE "LINKER:--wrap=${w}")
  endforeach()
endfunction()
corvath_overlay_test(overlay_events SOURCES overlay_events_test.cpp WRAPS _ZN14WiiRemoteInput13EffectiveKindEj)
corvath_overlay_test(overlay_menus SOURCES overlay_menus_test.cpp)
corvath_overlay_test(overlay_startup_screen SOURCES overlay_startup_screen_test.cpp)
add_dependencies(test_overlay_startup_screen disc_art_fixtures)
target_compile_definitions(test_overlay_startup_screen PRIVATE DISC_ART_ROOT="${CMAKE_BINARY_DIR}/tests/netplay/disc_art")
corvath_overlay_test(overlay_controller_page SOURCES overlay_controller_page_test.cpp)
# The overlay drawn over a frame by our ImGui backend on headless OpenGL ES, read back.
corvath_overlay_test(overlay_drawn SOURCES overlay_drawn_test.cpp ENV EGL_PLATFORM=surfaceless)
if(XTEST_LIBS_FOUND)
  corvath_overlay_test(overlay_rebind_xtest SOURCES overlay_rebind_xtest.cpp LIBS PkgConfig::XTEST_LIBS XVFB)
endif()

# ostrevan-example's overlay demo driven through its window (XTest keys, xwininfo).
if(XTEST_LIBS_FOUND)
  corvath_test(example_guest_overlay SOURCES example_overlay_test.cpp LIBS PkgConfig::XTEST_LIBS dep::toml11 XVFB)
  add_dependencies(test_example_guest_overlay ostrevan-example)
  target_compile_definitions(test_example_guest_overlay PRIVATE OSTREVAN_EXAMPLE_PATH="$<TARGET_FILE:ostrevan-example>")
endif()
