corvath_test(det_clock LAYER corvath_core SOURCES det_clock_test.cpp)
