corvath_test(example_guest_disc_host LAYER corvath_disc SOURCES dvd_test.cpp)
corvath_test(dvd_root LAYER corvath_disc SOURCES dvd_root_test.cpp)
