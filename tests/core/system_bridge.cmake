corvath_test(system_bridge LAYER corvath_core SOURCES system_bridge_test.cpp)
