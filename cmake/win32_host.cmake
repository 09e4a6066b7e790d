# The Windows addon's link (included by CMakeLists.txt for the gif_addon target): the Node-API
# functions come from the host executable through a delay-load import library, and the C++
# runtime is linked in, so that the DLL imports only system DLLs and NODE.EXE, which
# src/platform/win32_host.cpp resolves as the running executable.
#
# The import library is made in the build folder from the .def files of node-api-headers, which
# name NODE.EXE as their module: their EXPORTS are merged into one list and dlltool writes the
# delay-load library (-y) from it.
set(NODE_API_DEF_DIR "${NODE_API_HEADERS_DIR}/../def" CACHE PATH "def folder of the node-api-headers package")
if(NOT GIF_DLLTOOL)
  find_program(GIF_DLLTOOL NAMES x86_64-w64-mingw32-dlltool dlltool REQUIRED)
endif()

set(GIF_NODE_DEF "${CMAKE_CURRENT_BINARY_DIR}/node_api.def")
set(GIF_NODE_IMPLIB "${CMAKE_CURRENT_BINARY_DIR}/libnode_api_delay.a")
set(gif_node_exports "")
foreach(def js_native_api.def node_api.def)
  set(def_file "${NODE_API_DEF_DIR}/${def}")
  if(NOT EXISTS "${def_file}")
    message(FATAL_ERROR "${def_file} not found: set NODE_API_DEF_DIR to node-api-headers' def folder")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${def_file}")
  file(STRINGS "${def_file}" def_lines)
  foreach(line IN LISTS def_lines)
    string(STRIP "${line}" line)
    if(line MATCHES "^napi_|^node_api_")
      list(APPEND gif_node_exports "${line}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES gif_node_exports)
list(SORT gif_node_exports)
list(JOIN gif_node_exports "\n" gif_node_exports)
file(CONFIGURE OUTPUT "${GIF_NODE_DEF}" CONTENT "NAME NODE.EXE\nEXPORTS\n${gif_node_exports}\n")

add_custom_command(
  OUTPUT "${GIF_NODE_IMPLIB}"
  COMMAND "${GIF_DLLTOOL}" -d "${GIF_NODE_DEF}" -y "${GIF_NODE_IMPLIB}" -m i386:x86-64
  DEPENDS "${GIF_NODE_DEF}"
  COMMENT "Delay-load import library of NODE.EXE's Node-API functions")
add_custom_target(gif_node_implib DEPENDS "${GIF_NODE_IMPLIB}")
add_dependencies(gif_addon gif_node_implib)

target_sources(gif_addon PRIVATE src/platform/win32_host.cpp)
target_link_libraries(gif_addon PRIVATE "${GIF_NODE_IMPLIB}")
# Only napi_register_module_v1 is marked for export (NAPI_MODULE_EXPORT); nothing of the static
# libraries is exported with it.
target_link_options(gif_addon PRIVATE -static -static-libgcc -static-libstdc++
  "LINKER:--exclude-libs,ALL")
