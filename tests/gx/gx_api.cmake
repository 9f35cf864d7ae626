# The host GX API, checked through the command processor.
corvath_ppc_program(ppc_gx_api_encodings SOURCES ${TEST_SOURCE_DIR}/ppc_gx_api_encodings.c
  CFLAGS -ffp-contract=off)
corvath_test(gx_api_roundtrip LAYER halden_gx SOURCES gx_api_test.cpp gx_test_device.cpp guarded_buffer.cpp)
corvath_test_uses_ppc(gx_api_roundtrip ppc_gx_api_encodings)
