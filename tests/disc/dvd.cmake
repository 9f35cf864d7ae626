corvath_test(example_guest_disc_host SOURCES dvd_test.cpp)
corvath_test(dvd_root SOURCES dvd_root_test.cpp)
