# tolvex_add_plugin(<name> SOURCES <file>... METADATA <key>=<value>... [OUTPUT_DIRECTORY <dir>])
#
# Builds one Tolvex plugin: the shared library <name>.so, which is the whole plugin file. Its
# METADATA (renderer=<Class> or protocol=<Class>, title=, platform=, version=, author=, desc=)
# is written into the library as the text block the program reads before it opens the library,
# together with the plugin ABI number (a value holds no line break and, being a CMake list
# element, no semicolon). Copy the file into the renderer/ or protocol/ folder of
# Tolvex's configuration directory (~/.config/Tolvex) and pick its title in the tray menu.
if(NOT DEFINED TOLVEX_PLUGIN_ABI)
  message(FATAL_ERROR "TolvexPlugin.cmake needs TOLVEX_PLUGIN_ABI: use find_package(Tolvex)")
endif()

function(tolvex_add_plugin name)
  cmake_parse_arguments(P "" "OUTPUT_DIRECTORY" "SOURCES;METADATA" ${ARGN})
  if(NOT P_SOURCES)
    message(FATAL_ERROR "tolvex_add_plugin(${name}): SOURCES are missing")
  endif()

  set(block "\n")
  foreach(entry IN LISTS P_METADATA)
    string(FIND "${entry}" "=" equals)
    if(equals LESS 1)
      message(FATAL_ERROR "tolvex_add_plugin(${name}): METADATA entry '${entry}' is not <key>=<value>")
    endif()
    string(SUBSTRING "${entry}" 0 ${equals} key)
    math(EXPR value_start "${equals} + 1")
    string(SUBSTRING "${entry}" ${value_start} -1 value)
    # A tag is read only when it stands on one line and its value holds no closing tag.
    if(NOT key MATCHES "^[A-Za-z_][A-Za-z0-9_]*$" OR value MATCHES "\n" OR value MATCHES "</tolvex")
      message(FATAL_ERROR "tolvex_add_plugin(${name}): METADATA entry '${entry}' cannot be written as one tag")
    endif()
    string(APPEND block "<tolvex.${key}>${value}</tolvex.${key}>\n")
  endforeach()
  string(APPEND block "<tolvex.abi>${TOLVEX_PLUGIN_ABI}</tolvex.abi>\n")

  string(REPLACE "\\" "\\\\" literal "${block}")
  string(REPLACE "\"" "\\\"" literal "${literal}")
  string(REPLACE "\n" "\\n" literal "${literal}")
  set(metadata_source ${CMAKE_CURRENT_BINARY_DIR}/${name}_metadata.cpp)
  file(CONFIGURE OUTPUT ${metadata_source} CONTENT
       "// The metadata block of the ${name} plugin, written by tolvex_add_plugin().\n\
extern \"C\" __attribute__((used, section(\".tolvex_metadata\"))) const char tolvex_plugin_metadata[] =\n\
    \"@literal@\";\n" @ONLY)

  add_library(${name} MODULE ${P_SOURCES} ${metadata_source})
  target_link_libraries(${name} PRIVATE Tolvex::core)
  target_link_options(${name} PRIVATE "LINKER:--no-undefined")
  # No install RUNPATH: the program has loaded libtolvex-core before it opens a plugin, and
  # a plugin file is copied to wherever the user keeps plugins anyway.
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so" CXX_VISIBILITY_PRESET hidden
                                           VISIBILITY_INLINES_HIDDEN ON INSTALL_RPATH "")
  if(P_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${P_OUTPUT_DIRECTORY})
  endif()
endfunction()
