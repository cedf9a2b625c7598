# Writes a C++ source that holds the built-in offline clips and their
# parameter sets (clips/), as functions of offline_clips.hpp.
#   cmake -DSOURCE_DIR=<clips folder> -DOUT=<file.cpp> -P embed_clips.cmake
set(names offline_h264 offline_h265 offline_vp9 offline_av1
          offline_h264_sps offline_h264_pps offline_h265_vps offline_h265_sps offline_h265_pps)
set(functions OfflineH264 OfflineH265 OfflineVP9 OfflineAV1
              OfflineH264SPS OfflineH264PPS OfflineH265VPS OfflineH265SPS OfflineH265PPS)
set(text "// Generated from internal/stream/clips by embed_clips.cmake: do not edit.\n")
string(APPEND text "#include \"internal/stream/offline_clips.hpp\"\n\nnamespace velm::stream::clips {\nnamespace {\n")
foreach(name ${names})
  if(name MATCHES "_(sps|pps|vps)$")
    set(file ${SOURCE_DIR}/${name}.bin)
  else()
    set(file ${SOURCE_DIR}/${name}.mp4)
  endif()
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
         bytes "${bytes}")
  string(APPEND text "const uint8_t k_${name}[] = {\n${bytes}};\n")
endforeach()
string(APPEND text "}  // namespace\n\n")
list(LENGTH names count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET names ${i} name)
  list(GET functions ${i} function)
  string(APPEND text "common::ByteView ${function}() { return {k_${name}, sizeof(k_${name})}; }\n")
endforeach()
string(APPEND text "\n}  // namespace velm::stream::clips\n")
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
