# The service host: the HTTP server, the three bus plugins and the notify timer on the bus.
add_library(tolvex_server STATIC service.cpp)
target_include_directories(tolvex_server PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tolvex_server PUBLIC tolvex_http tolvex_ssdp_plugin tolvex_component_plugins tolvex_utils tolvex_bus)
