# The video interface: retrace clock, presentation and pacing, copies and
# display settings, on a manual clock with the renderer's interface recorded.
set(_video_oracle CORVATH_TEST_SOURCE="${TEST_SOURCE_DIR}")

corvath_test(video_retrace SOURCES vi_retrace_test.cpp)
target_compile_definitions(test_video_retrace PRIVATE ${_video_oracle})

corvath_test(video_presentation SOURCES presentation_test.cpp)
target_compile_definitions(test_video_presentation PRIVATE ${_video_oracle})
target_link_options(test_video_presentation PRIVATE -Wl,--wrap=_Z27halden_set_present_schedulemm
  -Wl,--wrap=_Z28halden_report_producer_pacedb -Wl,--wrap=_Z16halden_end_framev -Wl,--wrap=_Z18halden_begin_framev)

corvath_test(video_copies SOURCES copy_registry_test.cpp)
target_compile_definitions(test_video_copies PRIVATE ${_video_oracle})
target_link_options(test_video_copies PRIVATE -Wl,--wrap=_Z16GXDestroyCopyTexPKv -Wl,--wrap=_Z18halden_begin_framev)

corvath_test(video_display_settings SOURCES display_settings_test.cpp)
target_compile_definitions(test_video_display_settings PRIVATE ${_video_oracle})
target_link_options(test_video_display_settings PRIVATE -Wl,--wrap=_Z21VISetFrameBufferLinesf
  -Wl,--wrap=_Z17VILockAspectRatioii -Wl,--wrap=_Z19VIUnlockAspectRatiov -Wl,--wrap=_Z23HaldenSetViewportPolicyi
  -Wl,--wrap=_Z28HaldenSetViewportFixedAspectf -Wl,--wrap=_Z30HaldenSetWidePerspectiveAspectf)

corvath_fuzz_target(gx_gather_pipe SOURCES gx_gather_pipe_fuzz.cpp ${CMAKE_SOURCE_DIR}/tests/gx/gx_test_device.cpp
  CORPUS ${TEST_SOURCE_DIR}/corpus/gx_gather_pipe)

# Draws are checked one by one, so the renderer's merging is off.
corvath_test(video_gx_stream SOURCES gx_stream_test.cpp ${CMAKE_SOURCE_DIR}/tests/gx/gx_test_device.cpp
  ENV PIRROW_NO_MERGE=1)
target_compile_definitions(test_video_gx_stream PRIVATE ${_video_oracle})

corvath_test(video_gx_replacements SOURCES gx_replacements_test.cpp)
target_compile_definitions(test_video_gx_replacements PRIVATE ${_video_oracle})
foreach(_host _Z16GXSetTevIndirectjjjjjjjbbj _Z8GXSetFogjffff7GXColor _Z13GXSetTevOrderjjjj _Z17GXSetNumTevStagesh
    _Z12GXSetVtxDescjj _Z15GXSetVtxAttrFmtjjjjh _Z17GXSetAlphaComparejhjjh _Z15GXSetTevColorOpjjjjbj
    _Z16GXSetTevSwapModejjj _Z17GXLoadLightObjImmPK10GXLightObjj _Z13GXSetChanCtrljbjjjjj)
  target_link_options(test_video_gx_replacements PRIVATE "LINKER:--wrap=${_host}")
endforeach()

# Vertices stored natively by PowerPC code under qemu-ppc, decoded by the bridge.
corvath_ppc_program(ppc_gx_vertices SOURCES ${TEST_SOURCE_DIR}/ppc_gx_vertices.c)
corvath_test(video_ppc_gx_vertices SOURCES ppc_gx_vertices_test.cpp ${CMAKE_SOURCE_DIR}/tests/gx/gx_test_device.cpp
  ENV PIRROW_NO_MERGE=1)
corvath_test_uses_ppc(video_ppc_gx_vertices ppc_gx_vertices)
target_link_options(test_video_ppc_gx_vertices PRIVATE "LINKER:--wrap=_Z15QxmBBoxPositionPKfi"
  "LINKER:--wrap=_Z10GXColor4u8hhhh" "LINKER:--wrap=_ZN6halden2gx4fifo15submit_raw_drawEjjPKhtj")

corvath_test(video_guest_write SOURCES guest_write_test.cpp)
target_compile_definitions(test_video_guest_write PRIVATE ${_video_oracle})
target_link_options(test_video_guest_write PRIVATE -Wl,--wrap=_Z16GXDestroyCopyTexPKv -Wl,--wrap=_Z18halden_begin_framev)

corvath_test(video_texture_objects SOURCES texture_object_test.cpp)
target_compile_definitions(test_video_texture_objects PRIVATE ${_video_oracle})
target_link_options(test_video_texture_objects PRIVATE "LINKER:--wrap=_Z12GXInitTexObjP9GXTexObj_PKvttjjjb"
  "LINKER:--wrap=_Z12GXLoadTexObjP9GXTexObj_j" "LINKER:--wrap=_Z16GXInitTexObjDataP9GXTexObj_PKv"
  "LINKER:--wrap=_Z10GXLoadTlutPK9GXTlutObjj")

corvath_fuzz_target(gx_texture_object SOURCES gx_texture_object_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/tests/gx/gx_test_device.cpp CORPUS ${TEST_SOURCE_DIR}/corpus/gx_texture_object)

corvath_test(video_transforms SOURCES transform_test.cpp)
target_compile_definitions(test_video_transforms PRIVATE ${_video_oracle})
target_link_options(test_video_transforms PRIVATE "LINKER:--wrap=_Z15GXSetProjectionPA4_Kfj"
  "LINKER:--wrap=_Z15GXLoadPosMtxImmPA4_Kfj" "LINKER:--wrap=_Z12GXSetScissorjjjj" "LINKER:--wrap=_Z13GXSetViewportffffff")

corvath_test(video_camera_hooks SOURCES camera_hooks_test.cpp)
target_compile_definitions(test_video_camera_hooks PRIVATE ${_video_oracle})

# Draws are checked one by one, so the renderer's merging is off.
corvath_test(video_display_lists SOURCES display_list_test.cpp ${CMAKE_SOURCE_DIR}/tests/gx/gx_test_device.cpp
  ENV PIRROW_NO_MERGE=1 ARGS --gtest_filter=-*SkippedHostList*)
target_compile_definitions(test_video_display_lists PRIVATE ${_video_oracle})
# The skip switch is read once per process: its own run.
add_test(NAME video_display_lists_skip COMMAND test_video_display_lists --gtest_filter=*SkippedHostList*
  WORKING_DIRECTORY ${TEST_BINARY_DIR})
set_tests_properties(video_display_lists_skip PROPERTIES TIMEOUT 60 ENVIRONMENT
  "RUNTIME_NO_POPUP=1;PIRROW_NO_MERGE=1;QXM_SKIP_MATDL=0;HOME=${TEST_BINARY_DIR}/home/video_display_lists_skip")

corvath_fuzz_target(gx_display_list SOURCES gx_display_list_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/tests/gx/gx_test_device.cpp CORPUS ${TEST_SOURCE_DIR}/corpus/gx_display_list)

# The game hooks; plane distances checked against the same instructions under qemu-ppc.
corvath_ppc_program(ppc_plane_distance SOURCES ${TEST_SOURCE_DIR}/ppc_plane_distance.c CFLAGS -mcpu=750)
corvath_test(video_game_hooks SOURCES game_hooks_test.cpp ARGS --gtest_filter=-*SwitchedOff)
target_compile_definitions(test_video_game_hooks PRIVATE ${_video_oracle})
corvath_test_uses_ppc(video_game_hooks ppc_plane_distance)
# The switches are read once per process: their own run.
add_test(NAME video_game_hooks_switched_off COMMAND test_video_game_hooks --gtest_filter=*SwitchedOff
  WORKING_DIRECTORY ${TEST_BINARY_DIR})
set_tests_properties(video_game_hooks_switched_off PROPERTIES TIMEOUT 60
  ENVIRONMENT "RUNTIME_NO_POPUP=1;HOME=${TEST_BINARY_DIR}/home/video_game_hooks_switched_off;GAME_NOCULL=1;GAME_NOPVS=1")

corvath_test(video_bounding_box SOURCES bounding_box_test.cpp)
target_compile_definitions(test_video_bounding_box PRIVATE ${_video_oracle})

# SDK calls and gather-pipe stores of the same register, drawn on llvmpipe.
corvath_test(video_gx_write_order SOURCES gx_write_order_test.cpp ${CMAKE_SOURCE_DIR}/tests/gx/gx_gpu_device.cpp
  ${CMAKE_SOURCE_DIR}/tests/gx/gx_test_device.cpp ENV EGL_PLATFORM=surfaceless)
target_compile_definitions(test_video_gx_write_order PRIVATE ${_video_oracle})
