# The protocol contract and the settings web API handler every protocol serves.
add_library(tolvex_protocol_contract STATIC protocol.cpp state_value.cpp handler.cpp)
target_include_directories(tolvex_protocol_contract PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tolvex_protocol_contract PUBLIC tolvex_utils tolvex_bus PRIVATE CURL::libcurl)
