corvath_ppc_program(ppc_hello SOURCES ${TEST_SOURCE_DIR}/ppc_hello.c)
corvath_test(ppc_oracle_smoke SOURCES ppc_oracle_test.cpp)
corvath_test_uses_ppc(ppc_oracle_smoke ppc_hello)
corvath_test(xvfb_option SOURCES xvfb_test.cpp XVFB ENV EGL_PLATFORM=surfaceless)
