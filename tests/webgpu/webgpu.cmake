# Dawn through our own declarations: real pixels on headless OpenGL ES
# (Mesa llvmpipe via EGL's surfaceless platform), validation on the Null backend.
corvath_test(webgpu_gles_pixels LAYER halden_webgpu SOURCES gles_pixels_test.cpp ENV EGL_PLATFORM=surfaceless)
corvath_test(webgpu_null_validation LAYER halden_webgpu SOURCES null_validation_test.cpp)
