# The built-in UPnP MediaRenderer protocol: description model, SOAP control, GENA events and
# the device's HTTP endpoints.
set(TOLVEX_MANUFACTURER "Tolvex developers" CACHE STRING "Maker's name in the device description")
set(TOLVEX_MANUFACTURER_URL "https://tolvex.example/" CACHE STRING "Maker's web address in the device description")
set(TOLVEX_MODEL_URL "https://tolvex.example/renderer" CACHE STRING "Product web page in the device description")

add_library(tolvex_dlna STATIC
  ${CMAKE_CURRENT_LIST_DIR}/safe_xml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/description.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dlna_protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dlna_handler.cpp)
target_include_directories(tolvex_dlna PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tolvex_dlna
  PUBLIC tolvex_protocol_contract tolvex_renderer_contract LibXml2::LibXml2
  PRIVATE PkgConfig::UUID)
target_compile_definitions(tolvex_dlna PRIVATE
  TOLVEX_MANUFACTURER="${TOLVEX_MANUFACTURER}"
  TOLVEX_MANUFACTURER_URL="${TOLVEX_MANUFACTURER_URL}"
  TOLVEX_MODEL_URL="${TOLVEX_MODEL_URL}")
add_dependencies(tolvex_dlna tolvex_resources)
