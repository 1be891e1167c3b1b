# A real GUPnP control point against tolvex-cli's protocol (with a recording renderer), inside
# test namespaces.
add_executable(tolvex-recording-cli ${CMAKE_CURRENT_LIST_DIR}/recording_cli.cpp)
target_link_libraries(tolvex-recording-cli PRIVATE tolvex_entry)
target_include_directories(tolvex-recording-cli PRIVATE ${PROJECT_SOURCE_DIR}/tests)
add_dependencies(tolvex-recording-cli tolvex_resources)

add_test(NAME e2e.upnp_gupnp COMMAND ${TOLVEX_SYSTEM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/test_upnp_gupnp.py)
set_tests_properties(e2e.upnp_gupnp PROPERTIES LABELS integration TIMEOUT 120
                     ENVIRONMENT "TOLVEX_BIN=${CMAKE_BINARY_DIR}/bin")
