corvath_test(disc_index LAYER corvath_disc SOURCES disc_index_test.cpp)
corvath_fuzz_target(fst_index SOURCES fuzz_fst_index.cpp CORPUS fst_corpus)
