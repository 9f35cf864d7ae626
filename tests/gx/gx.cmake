# GX state, command buffer and command processor.
set(_gx_double gx_test_device.cpp guarded_buffer.cpp)
corvath_test(gx_state LAYER halden_gx SOURCES gx_state_test.cpp ${_gx_double})
corvath_test(gx_decoders LAYER halden_gx SOURCES cp_decode_test.cpp xf_decode_test.cpp bp_decode_test.cpp ${_gx_double})
corvath_test(gx_command_processor LAYER halden_gx SOURCES command_processor_test.cpp ${_gx_double})
corvath_test(gx_fifo LAYER halden_gx SOURCES gx_fifo_test.cpp ${_gx_double})
corvath_test(gx_render_state LAYER halden_gx SOURCES render_state_test.cpp ${_gx_double})
corvath_test(gx_draw_submission LAYER halden_gx SOURCES draw_submission_test.cpp ${_gx_double})
corvath_test(gx_first_pixels LAYER halden_gx SOURCES gx_first_pixels_test.cpp gx_gpu_device.cpp ${_gx_double} ENV EGL_PLATFORM=surfaceless)
corvath_test(gx_draw_diagnostics LAYER halden_gx SOURCES draw_diagnostics_test.cpp gx_gpu_device.cpp ${_gx_double})
corvath_test(gx_textures LAYER halden_gx SOURCES gx_textures_test.cpp gx_gpu_device.cpp ${_gx_double})

corvath_ppc_program(ppc_gx_stream SOURCES ${TEST_SOURCE_DIR}/ppc_gx_stream.c)
corvath_test(gx_ppc_stream LAYER halden_gx SOURCES ppc_stream_test.cpp ${_gx_double})
corvath_test_uses_ppc(gx_ppc_stream ppc_gx_stream)

corvath_fuzz_target(gx_command_processor SOURCES command_processor_fuzz.cpp ${_gx_double}
  CORPUS ${TEST_SOURCE_DIR}/corpus/command_processor)
# The same kind of state drawn through the shader generator and pipelines on Dawn's Null device.
corvath_fuzz_target(gx_shader_state SOURCES gx_shader_state_fuzz.cpp gx_gpu_device.cpp ${_gx_double}
  CORPUS ${TEST_SOURCE_DIR}/corpus/gx_shader_state)

# A failed allocation of the command buffer, made to happen by wrapping malloc.
corvath_test(gx_fifo_alloc LAYER halden_gx SOURCES gx_fifo_alloc_test.cpp)
target_link_options(test_gx_fifo_alloc PRIVATE -Wl,--wrap=malloc)
corvath_test(gx_copies LAYER halden_gx SOURCES gx_copy_test.cpp gx_gpu_device.cpp ${_gx_double})
corvath_test(render_copies_llvmpipe SOURCES render_copies_test.cpp gx_gpu_device.cpp ${_gx_double} ENV EGL_PLATFORM=surfaceless)
corvath_test(render_dynamic_palette_llvmpipe SOURCES render_dynamic_palette_test.cpp gx_gpu_device.cpp ${_gx_double} ENV EGL_PLATFORM=surfaceless)
corvath_test(gx_copy_conversions SOURCES copy_conversions_test.cpp gx_gpu_device.cpp ${_gx_double} ENV EGL_PLATFORM=surfaceless)
corvath_test(render_coplanar_llvmpipe SOURCES render_coplanar_test.cpp gx_gpu_device.cpp ${_gx_double} ENV EGL_PLATFORM=surfaceless)
corvath_test(render_widened_quads_llvmpipe SOURCES render_widened_quads_test.cpp gx_gpu_device.cpp ${_gx_double} ENV EGL_PLATFORM=surfaceless)
corvath_test(render_skip_unready_llvmpipe SOURCES render_skip_unready_test.cpp gx_gpu_device.cpp ${_gx_double} ENV EGL_PLATFORM=surfaceless)
# Everything a game can send, with every WebGPU error charged to its cell.
corvath_test(gx_conformance_sweep SOURCES conformance_sweep_test.cpp gx_gpu_device.cpp ${_gx_double}
  ../gfx/tev_cells.cpp ../gfx/gx_gpu.cpp
  ENV EGL_PLATFORM=surfaceless TIMEOUT 600)
