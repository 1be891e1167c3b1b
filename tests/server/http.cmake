# The HTTP server and the settings web API, over real sockets.
add_library(tolvex_http_test_support STATIC http_client.cpp server_fixture.cpp)
target_include_directories(tolvex_http_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests/server)
target_link_libraries(tolvex_http_test_support PUBLIC tolvex_http CURL::libcurl GTest::gtest)
# The tests name only the fields of a call that matter to them.
target_compile_options(tolvex_http_test_support PUBLIC -Wno-missing-field-initializers)

tolvex_test(http_server_tests SOURCES http_server_test.cpp LIBS tolvex_http_test_support LABELS tsan)

tolvex_test(settings_api_tests SOURCES settings_api_test.cpp LIBS tolvex_http_test_support tolvex_protocol_contract
            LABELS tsan)
