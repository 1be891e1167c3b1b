# The service host, in a network namespace of its own with only loopback up.
add_executable(service_tests service_test.cpp)
target_link_libraries(service_tests PRIVATE tolvex_server tolvex_protocol_contract tolvex_renderer_contract
                      GTest::gtest GTest::gmock GTest::gtest_main)
target_include_directories(service_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
add_dependencies(service_tests tolvex_resources)
add_test(NAME server.service_host
         COMMAND unshare -n sh -c "ip link set lo up && exec \"$0\"" $<TARGET_FILE:service_tests>)
set_tests_properties(server.service_host PROPERTIES LABELS "unit;tsan" TIMEOUT 120)
