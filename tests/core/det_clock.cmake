corvath_test(det_clock SOURCES det_clock_test.cpp)
