corvath_test(gfx_texture_decode LAYER halden_gfx SOURCES texture_decode_test.cpp)
corvath_test(gfx_texture_encode LAYER halden_gfx SOURCES texture_encode_test.cpp)
corvath_fuzz_target(texture_decode SOURCES texture_decode_fuzz.cpp CORPUS corpus/texture_decode)
corvath_test(gfx_texture_format LAYER halden_gfx SOURCES texture_format_test.cpp)
# Texture replacement: DDS and PNG readers, the index, lookup, cache and dumps.
corvath_test(gfx_dds LAYER halden_gfx SOURCES dds_test.cpp)
corvath_test(gfx_png LAYER halden_gx SOURCES png_test.cpp)
corvath_test(gfx_texture_replacement LAYER halden_gx SOURCES texture_replacement_test.cpp)
corvath_test(render_replace_llvmpipe LAYER halden_gx SOURCES render_replace_llvmpipe_test.cpp ../gx/gx_gpu_device.cpp
  ../gx/gx_test_device.cpp ../gx/guarded_buffer.cpp ENV EGL_PLATFORM=surfaceless)
corvath_test(gfx_texture_gpu LAYER halden_gfx SOURCES texture_gpu_test.cpp ENV EGL_PLATFORM=surfaceless)
corvath_test(gfx_gpu_required LAYER halden_gfx SOURCES gpu_required_test.cpp)
add_dependencies(test_gfx_gpu_required test_gfx_texture_gpu)
target_compile_definitions(test_gfx_gpu_required PRIVATE GPU_TEST_PATH="$<TARGET_FILE:test_gfx_texture_gpu>")
# GX shaders and pipelines on Dawn: the corpus validates on Null and compiles on GL ES.
set(_gx_gpu gx_gpu.cpp gx_corpus.cpp ../gx/gx_test_device.cpp ../gx/guarded_buffer.cpp)
corvath_test(gx_shader_corpus SOURCES gx_shader_corpus_test.cpp ${_gx_gpu} ENV EGL_PLATFORM=surfaceless TIMEOUT 600)
corvath_test(gx_tev_pixels SOURCES gx_tev_pixels_test.cpp tev_cells.cpp ${_gx_gpu} ENV EGL_PLATFORM=surfaceless)
corvath_test(gx_uniform_layout SOURCES gx_uniform_layout_test.cpp gx_corpus.cpp ../gx/gx_test_device.cpp ../gx/guarded_buffer.cpp)
corvath_test(gx_pipeline SOURCES gx_pipeline_test.cpp ${_gx_gpu})
corvath_fuzz_target(pipeline_config SOURCES pipeline_config_fuzz.cpp CORPUS corpus/pipeline_config)
# Pipeline compilation and the pipeline cache database.
set(_pipeline_cache pipeline_cache_support.cpp ${_gx_gpu})
corvath_test(gx_pipeline_compile SOURCES pipeline_compile_test.cpp ${_pipeline_cache})
corvath_test(gx_pipeline_cache_db SOURCES pipeline_cache_db_test.cpp ${_pipeline_cache})
corvath_test(gx_pipeline_cache_kill9 SOURCES pipeline_cache_kill9_test.cpp ${_pipeline_cache})
corvath_fuzz_target(pipeline_cache_seed SOURCES pipeline_cache_seed_fuzz.cpp CORPUS corpus/pipeline_cache_seed)
corvath_fuzz_target(pipeline_cache_file SOURCES pipeline_cache_file_fuzz.cpp CORPUS corpus/pipeline_cache_file)
corvath_fuzz_target(dds_parse SOURCES dds_parse_fuzz.cpp CORPUS corpus/dds_parse)
corvath_fuzz_target(png_load SOURCES png_load_fuzz.cpp CORPUS corpus/png_load)
corvath_fuzz_target(replacement_name SOURCES replacement_name_fuzz.cpp CORPUS corpus/replacement_name)
corvath_fuzz_target(replacement_index SOURCES replacement_index_fuzz.cpp CORPUS corpus/replacement_index)
# Blending one draw's transform between two frames, against a scipy reference.
corvath_test(interp_blend LAYER halden_gfx SOURCES interp_blend_test.cpp)
target_compile_definitions(test_interp_blend PRIVATE DEBIAN_PYTHON3="/usr/bin/python3")
# Frame interpolation's pairing, copies, pacing and worker pool on synthetic frames.
corvath_test(interp_matching LAYER halden_gx SOURCES interp_matching_test.cpp)
target_compile_definitions(test_interp_matching PRIVATE DEBIAN_PYTHON3="/usr/bin/python3")
# The extra frames' uniform copies in real frames on OpenGL ES, against the same reference.
corvath_test(interp_frame_pair SOURCES interp_frame_pair_test.cpp XVFB TIMEOUT 120)
target_compile_definitions(test_interp_frame_pair PRIVATE DEBIAN_PYTHON3="/usr/bin/python3")
# A display copy folded into the present against the same copy resolved, in surface pixels.
corvath_test(present_fold SOURCES present_fold_test.cpp XVFB TIMEOUT 120)
# Depth copies from a multisampled EFB against the single-sampled run, in surface pixels.
corvath_test(msaa_depth_copy SOURCES msaa_depth_copy_test.cpp XVFB TIMEOUT 180)
