add_library(tolvex_ssdp_plugin STATIC ${CMAKE_CURRENT_LIST_DIR}/ssdp_plugin.cpp)
target_include_directories(tolvex_ssdp_plugin PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tolvex_ssdp_plugin PUBLIC tolvex_bus tolvex_utils PRIVATE tolvex_ssdp)
