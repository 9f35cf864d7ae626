corvath_test(core_cpu_context LAYER corvath_core SOURCES cpu_context_test.cpp)
corvath_test(core_registry LAYER corvath_core SOURCES registry_test.cpp LIBS corvath_tablegen)
corvath_test(core_dispatch SOURCES dispatch_test.cpp jump_hop.S LIBS corvath_tablegen)

# The generator's output linked like a translation's.
corvath_dispatch_tables(${TEST_BINARY_DIR}/sample_tables.cpp MANIFEST ${TEST_SOURCE_DIR}/sample.manifest TABLES 2)
corvath_test(core_generated_tables LAYER corvath_core SOURCES generated_tables_test.cpp ${TEST_BINARY_DIR}/sample_tables.cpp
             LIBS corvath_tablegen)
corvath_test(core_host_context LAYER corvath_core SOURCES host_context_test.cpp)
