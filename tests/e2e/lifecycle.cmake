# tolvex-cli started, served, discovered, stopped and restarted inside test namespaces.
add_test(NAME e2e.cli_lifecycle
         COMMAND ${TOLVEX_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_cli_lifecycle.py)
set_tests_properties(e2e.cli_lifecycle PROPERTIES LABELS integration TIMEOUT 120
                     ENVIRONMENT "TOLVEX_BIN=${CMAKE_BINARY_DIR}/bin")
