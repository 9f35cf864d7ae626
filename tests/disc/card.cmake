corvath_test(card_backends SOURCES card_test.cpp)
corvath_fuzz_target(card_raw_image SOURCES fuzz_card_raw.cpp CORPUS card_corpus/raw)
corvath_fuzz_target(card_gci_file SOURCES fuzz_card_gci.cpp CORPUS card_corpus/gci)
corvath_test(card_interface SOURCES card_interface_test.cpp)
