# Embeds the files of assets/ into sarovel_api as constant byte arrays, so the manager serves the console
# and the API description without reading anything from disk at run time.
#
# Included from the top CMakeLists.txt after the api area exists; it also runs as a script
# (cmake -DASSET_DIR=... -DOUTPUT=... -P EmbedAssets.cmake) to write the generated source.

if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB asset_files LIST_DIRECTORIES false "${ASSET_DIR}/*")
  list(SORT asset_files)
  set(arrays "")
  set(entries "")
  set(index 0)
  foreach(path IN LISTS asset_files)
    get_filename_component(name "${path}" NAME)
    file(READ "${path}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND arrays "alignas(8) constexpr char ASSET_${index}[] = {\n    ${bytes}'\\0'};\n")
    string(APPEND entries "    {\"${name}\", std::string_view(ASSET_${index}, ${size})},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  file(WRITE "${OUTPUT}.tmp"
       "// Generated from assets/ by cmake/EmbedAssets.cmake; do not edit.\n"
       "#include \"api/assets.hpp\"\n\n"
       "namespace sarovel::api {\nnamespace {\n\n${arrays}\n"
       "constexpr EmbeddedAsset ASSETS[] = {\n${entries}};\n\n}  // namespace\n\n"
       "std::span<const EmbeddedAsset> embedded_assets() { return ASSETS; }\n\n"
       "}  // namespace sarovel::api\n")
  # Only touch the output when it changed, so an unchanged asset set does not rebuild the api area.
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

set(SAROVEL_ASSET_DIR "${PROJECT_SOURCE_DIR}/assets")
file(GLOB SAROVEL_ASSET_FILES LIST_DIRECTORIES false CONFIGURE_DEPENDS "${SAROVEL_ASSET_DIR}/*")
foreach(required IN ITEMS index.html app.js app.css openapi.json)
  if(NOT EXISTS "${SAROVEL_ASSET_DIR}/${required}")
    message(FATAL_ERROR "assets/${required} is missing; the manager embeds it at build time")
  endif()
endforeach()

set(SAROVEL_ASSETS_CPP "${PROJECT_BINARY_DIR}/generated/embedded_assets.cpp")
add_custom_command(
  OUTPUT "${SAROVEL_ASSETS_CPP}"
  COMMAND "${CMAKE_COMMAND}" "-DASSET_DIR=${SAROVEL_ASSET_DIR}" "-DOUTPUT=${SAROVEL_ASSETS_CPP}"
          -P "${CMAKE_CURRENT_LIST_FILE}"
  DEPENDS ${SAROVEL_ASSET_FILES} "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Embedding console and API description assets"
  VERBATIM)
target_sources(sarovel_api PRIVATE "${SAROVEL_ASSETS_CPP}")
