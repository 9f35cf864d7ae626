# Console services: the NAND root and its settings file, the NAND host file
# layer and functions, the completion queue.
corvath_test(nand_root SOURCES nand_root_test.cpp NO_GTEST_MAIN)
corvath_test(nand_settings SOURCES nand_settings_test.cpp)
corvath_fuzz_target(nand_settings SOURCES fuzz_nand_settings.cpp CORPUS corpus/settings)
corvath_fuzz_target(nand_u8 SOURCES fuzz_nand_u8.cpp CORPUS corpus/u8)
corvath_test(nand_files SOURCES nand_files_test.cpp)
# Console identity and ES signing, checked with openssl; the I/O devices; Yaz0
# and the system-configuration replacements.
corvath_test(es_crypto SOURCES es_crypto_test.cpp)
corvath_test(ios_devices SOURCES ios_devices_test.cpp)
corvath_test(yaz0 SOURCES yaz0_test.cpp)
corvath_fuzz_target(yaz0 SOURCES fuzz_yaz0.cpp CORPUS corpus/yaz0)
corvath_fuzz_target(ios_ioctlv SOURCES fuzz_ios_ioctlv.cpp CORPUS corpus/ios_ioctlv)
# The network devices against loopback peers (python3, openssl s_server).
corvath_test(network_devices SOURCES network_devices_test.cpp TIMEOUT 120)
# The sibling product's plain-text reroute is reached by changing the product kind the layer reads.
target_link_options(test_network_devices PRIVATE -Wl,--wrap=_ZN14RuntimeProduct6ActiveEv)
corvath_fuzz_target(nas_request SOURCES fuzz_nas_request.cpp CORPUS corpus/nas_request)
corvath_fuzz_target(net_ioctl SOURCES fuzz_net_ioctl.cpp CORPUS corpus/net_ioctl)
# Socket options with any level, name, length and value, set and read back.
corvath_fuzz_target(guest_sockopt SOURCES fuzz_guest_sockopt.cpp CORPUS corpus/guest_sockopt)
