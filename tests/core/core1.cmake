corvath_test(core_cpu_context SOURCES cpu_context_test.cpp)
corvath_test(core_registry SOURCES registry_test.cpp LIBS corvath_tablegen)
corvath_test(core_dispatch SOURCES dispatch_test.cpp jump_hop.S LIBS corvath_tablegen)
