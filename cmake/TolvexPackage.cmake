# The development files a plugin is built with, installed beside the program: the headers of
# the renderer and protocol contracts with every project header they include, libtolvex-core
# (installed with the program) and the CMake package Tolvex with tolvex_add_plugin().
include(CMakePackageConfigHelpers)

# Headers a plugin starts from; whatever they include comes along.
set(roots
  renderer/renderer.h protocol/protocol.h protocol/handler.h tolvex_protocol/dlna/dlna_protocol.h
  tolvex_protocol/dlna/dlna_handler.h bus/bus_helpers.h bus/service_bus.h log/log.h utils/setting.h
  gui/menu_item.h)
set(pending ${roots})
set(public_headers "")
while(pending)
  list(POP_FRONT pending header)
  if(header IN_LIST public_headers)
    continue()
  endif()
  list(APPEND public_headers ${header})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${header})
  file(STRINGS ${PROJECT_SOURCE_DIR}/src/${header} includes REGEX "^#include \"[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
    list(APPEND pending ${included})
  endforeach()
endwhile()
foreach(header IN LISTS public_headers)
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/src/${header} DESTINATION include/tolvex/${dir})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/include/tolvex/plugin.h DESTINATION include/tolvex)

set(package_dir lib/cmake/Tolvex)
install(EXPORT TolvexTargets NAMESPACE Tolvex:: DESTINATION ${package_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TolvexConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/cmake/TolvexConfig.cmake INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/TolvexConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/TolvexConfig.cmake ${CMAKE_BINARY_DIR}/cmake/TolvexConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/TolvexPlugin.cmake
        DESTINATION ${package_dir})
