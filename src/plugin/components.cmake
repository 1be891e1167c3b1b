# The renderer and protocol bus plugins (header-only over the two contracts).
add_library(tolvex_component_plugins INTERFACE)
target_include_directories(tolvex_component_plugins INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tolvex_component_plugins INTERFACE tolvex_renderer_contract tolvex_protocol_contract tolvex_bus)
