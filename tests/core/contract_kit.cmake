# The contract kit: hand translations checked against the PowerPC build.
corvath_ppc_program(ppc_contract_kit SOURCES ${TEST_SOURCE_DIR}/contract_kit.c)
corvath_test(contract_kit SOURCES contract_kit_test.cpp)
corvath_test_uses_ppc(contract_kit ppc_contract_kit)
corvath_test(contract_memory SOURCES contract_memory_test.cpp)
corvath_gather_pipe_tap(contract_kit)
corvath_gather_pipe_tap(contract_memory)
