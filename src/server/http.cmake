# The HTTP server: libmicrohttpd with port fallback, static directories and method dispatch.
add_library(tolvex_http STATIC http_server.cpp request_target.cpp static_files.cpp)
target_include_directories(tolvex_http PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tolvex_http PUBLIC tolvex_utils tolvex_bus PRIVATE PkgConfig::MHD)
