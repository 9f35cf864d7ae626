# Guest memory: layout, flat mapping, accessors, faults, dumps, argument binding.
corvath_test(memory_access SOURCES memory_access_test.cpp)

corvath_ppc_program(ppc_stfs SOURCES ${TEST_SOURCE_DIR}/ppc_stfs.c)
corvath_test(memory_store_single LAYER corvath_core SOURCES store_single_test.cpp)
corvath_test_uses_ppc(memory_store_single ppc_stfs)

# These map guest memory only in forked children, one fresh layout each.
corvath_test(memory_flat LAYER corvath_core SOURCES memory_flat_test.cpp)
target_link_options(test_memory_flat PRIVATE -Wl,--wrap=_ZN9GuestFlat11HostPointerEj)
corvath_test(memory_faults LAYER corvath_core SOURCES memory_faults_test.cpp)

corvath_ppc_program(ppc_abi_callers SOURCES ${TEST_SOURCE_DIR}/ppc_abi_callers.c ${TEST_SOURCE_DIR}/ppc_abi_callee.S
  CFLAGS -O1)
corvath_test(abi_binding LAYER corvath_core SOURCES abi_binding_test.cpp)
corvath_test_uses_ppc(abi_binding ppc_abi_callers)

corvath_test(guest_state_dump LAYER corvath_core SOURCES guest_state_dump_test.cpp)
corvath_gather_pipe_tap(memory_access)
