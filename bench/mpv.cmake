# Cast latency and memory with real mpv, in test namespaces: cmake --build <build> --target bench_mpv
add_custom_target(bench_mpv
  COMMAND ${CMAKE_COMMAND} -E env TOLVEX_BIN=${CMAKE_BINARY_DIR}/bin
          ${TOLVEX_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/mpv_cast_bench.py
  DEPENDS tolvex-cli tolvex_resources
  USES_TERMINAL)
