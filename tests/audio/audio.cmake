# Audio: the coefficient file on its own, checked in python3 from the committed
# bytes and its generator.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME audio_dsp_coef
  COMMAND ${Python3_EXECUTABLE} ${TEST_SOURCE_DIR}/dsp_coef_check.py ${CORVATH_DSP_COEF}
    ${CMAKE_SOURCE_DIR}/tools/make_dsp_coef.py)
set_tests_properties(audio_dsp_coef PROPERTIES TIMEOUT 120)
