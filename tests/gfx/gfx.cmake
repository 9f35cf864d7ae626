corvath_test(gfx_texture_decode SOURCES texture_decode_test.cpp)
corvath_test(gfx_texture_encode SOURCES texture_encode_test.cpp)
corvath_fuzz_target(texture_decode SOURCES texture_decode_fuzz.cpp CORPUS corpus/texture_decode)
corvath_test(gfx_texture_format SOURCES texture_format_test.cpp)
corvath_test(gfx_texture_gpu SOURCES texture_gpu_test.cpp ENV EGL_PLATFORM=surfaceless)
# GX shaders and pipelines on Dawn: the corpus validates on Null and compiles on GL ES.
set(_gx_gpu gx_gpu.cpp gx_corpus.cpp ../gx/gx_test_device.cpp ../gx/guarded_buffer.cpp)
corvath_test(gx_shader_corpus SOURCES gx_shader_corpus_test.cpp ${_gx_gpu} ENV EGL_PLATFORM=surfaceless TIMEOUT 600)
corvath_test(gx_tev_pixels SOURCES gx_tev_pixels_test.cpp ${_gx_gpu} ENV EGL_PLATFORM=surfaceless)
