# Config.toml, its line editor and the user-data folder.
corvath_test(app_config_file SOURCES config_file_test.cpp config_test_support.cpp)
corvath_test(app_config_editor SOURCES config_editor_test.cpp config_test_support.cpp)
corvath_test(app_user_data SOURCES user_data_test.cpp config_test_support.cpp NO_GTEST_MAIN)
corvath_fuzz_target(config_toml SOURCES config_toml_fuzz.cpp CORPUS fuzz/config_toml)
