# Casting to tolvex-cli with real mpv and a real control point, inside test namespaces.
add_test(NAME e2e.mpv_cast
         COMMAND ${TOLVEX_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_mpv_cast.py)
set_tests_properties(e2e.mpv_cast PROPERTIES LABELS integration TIMEOUT 180
                     ENVIRONMENT "TOLVEX_BIN=${CMAKE_BINARY_DIR}/bin")
