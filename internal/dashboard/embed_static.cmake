# Writes a C++ source that holds every file of the dashboard's web app
# (web/dashboard) as "static/<name>", with a strong entity tag made from the
# file's SHA-256, and the request-origin word of app.js, as the functions of
# static_fs.hpp's detail namespace.
#   cmake -DSOURCE_DIR=<web/dashboard> -DOUT=<file.cpp> -P embed_static.cmake
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
list(SORT files)

# The word the web app sends as "X-Requested-With": one constant, written
# once, in app.js.
file(STRINGS ${SOURCE_DIR}/app.js word_line REGEX "^export const REQUEST_ORIGIN_WORD = '[a-z][a-z][a-z][a-z][a-z]';$")
if(NOT word_line MATCHES "'([a-z]+)'")
  message(FATAL_ERROR "web/dashboard/app.js must declare: export const REQUEST_ORIGIN_WORD = '<five lower-case letters>';")
endif()
set(word ${CMAKE_MATCH_1})

set(text "// Generated from web/dashboard by embed_static.cmake: do not edit.\n")
string(APPEND text "#include \"internal/dashboard/static_fs.hpp\"\n\nnamespace velm::dashboard::detail {\nnamespace {\n\n")
set(table "")
set(index 0)
foreach(name ${files})
  file(READ ${SOURCE_DIR}/${name} hex HEX)
  file(SHA256 ${SOURCE_DIR}/${name} sha)
  string(SUBSTRING ${sha} 0 16 tag)
  # A NUL after the bytes: no array is empty.
  string(APPEND hex "00")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  string(APPEND text "// ${name}\nconst unsigned char k${index}[] = {\n${bytes}};\n\n")
  string(APPEND table "    {\"static/${name}\", {reinterpret_cast<const char*>(k${index}), sizeof(k${index}) - 1}, \"\\\"${tag}\\\"\"},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND text "const StaticFile kFiles[] = {\n${table}};\n\n}  // namespace\n\n")
string(APPEND text "std::span<const StaticFile> EmbeddedFiles() { return kFiles; }\n\n")
string(APPEND text "std::string_view EmbeddedOriginWord() { return \"${word}\"; }\n\n")
string(APPEND text "}  // namespace velm::dashboard::detail\n")
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
