# Compiler flags shared by every target of the project.

# -DVELM_CPU_LOG=<file>: a measurement build that records the CPU time of
# each compile in <file> (scripts/compile_cpu.py; read it with
# scripts/build_cost.py --cpu-log <file>). It bypasses the compiler cache.
set(VELM_CPU_LOG "" CACHE FILEPATH "Record the CPU time of each compile in this file (measurement builds)")
find_program(CCACHE_PROGRAM ccache)
if(VELM_CPU_LOG)
  find_program(VELM_PYTHON python3 HINTS /usr/bin REQUIRED)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${VELM_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/compile_cpu.py ${VELM_CPU_LOG})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
elseif(CCACHE_PROGRAM)
  # base_dir makes the cache independent of the checkout's location, so a
  # fresh clone in another folder (as CI uses) hits the developer's cache.
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

# Debug information of the builds that have it (Debug, RelWithDebInfo).
# "full" (-g) describes every type and variable, for stepping through code in
# a debugger. "lines" (-g1 with g++, -gline-tables-only with clang) keeps
# function names, inlined frames and file:line, which is all that sanitizer
# reports and backtraces print, for about a third less compile time and a
# fraction of the disk; the test presets use it. Configure with
# -DVELM_DEBUG_INFO=full to debug.
set(VELM_DEBUG_INFO "full" CACHE STRING "Debug information: 'full' (-g) or 'lines' (file:line and function names only)")
set_property(CACHE VELM_DEBUG_INFO PROPERTY STRINGS full lines)
if(VELM_DEBUG_INFO STREQUAL "lines")
  foreach(lang C CXX)
    foreach(config DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" " " CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
  add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:$<IF:$<CXX_COMPILER_ID:Clang>,-gline-tables-only,-g1>>)
elseif(NOT VELM_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "unknown VELM_DEBUG_INFO value '${VELM_DEBUG_INFO}'")
endif()

# Links with lld when it is installed: the sanitized builds link programs of
# hundreds of megabytes (sanitizer metadata of every library), which lld links
# in about a third of the CPU time of the default linker. -DVELM_LLD=OFF keeps
# the default linker.
option(VELM_LLD "Link with lld when it is installed" ON)
if(VELM_LLD)
  find_program(VELM_LLD_PROGRAM ld.lld)
  if(VELM_LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

add_library(velm_warnings INTERFACE)
target_compile_options(velm_warnings INTERFACE -Wall -Wextra -Wpedantic)
# Our code builds without warnings with both compilers; the test builds (clang's
# debug build and g++'s optimising ThreadSanitizer build, which also compiles
# the program) keep it so by failing on one. Builds of the program alone do
# not, so that a newer compiler's new warning does not stop a user's build.
option(VELM_WERROR "Fail the build on a warning in our own code" OFF)
if(VELM_WERROR)
  target_compile_options(velm_warnings INTERFACE -Werror)
endif()

# clang 14's function sanitizer cannot compile coroutines ("cannot represent a
# difference across sections"); it only checks calls through mistyped function
# pointers, which the other checks and g++'s build cover.
set(VELM_NO_FUNCTION_SANITIZER "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(VELM_NO_FUNCTION_SANITIZER -fno-sanitize=function)
endif()

# g++ puts AddressSanitizer's red zones around every global, also around the
# records that UndefinedBehaviorSanitizer keeps for each of its checks: three
# quarters of a test binary's writable data (336 MB of the largest), which
# LeakSanitizer scans at the end of every test process. Without global
# instrumentation, an index out of a global array is still caught by the
# bounds check of -fsanitize=undefined, and the clang fuzz builds keep it.
if(VELM_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
                      ${VELM_NO_FUNCTION_SANITIZER} $<$<CXX_COMPILER_ID:GNU>:--param=asan-globals=0>)
  add_link_options(-fsanitize=address,undefined)
elseif(VELM_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
elseif(NOT VELM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "unknown VELM_SANITIZE value '${VELM_SANITIZE}'")
endif()

# Fuzz targets (libFuzzer: clang only). In the test build (VELM_SANITIZE
# "address", the debug preset) they link the objects the tests link, which
# then carry libFuzzer's edge counters: enough for the test command's short
# runs from the seeds, at a small cost to the tests, and the tree is compiled
# once for both. The fuzz preset builds them on their own (no VELM_SANITIZE)
# with every coverage libFuzzer can use (comparisons too) and optimised: the
# build for long runs (scripts/fuzz.sh).
if(VELM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "fuzz targets need clang")
  endif()
  if(VELM_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize-coverage=inline-8bit-counters,pc-table)
  elseif(VELM_SANITIZE STREQUAL "")
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer ${VELM_NO_FUNCTION_SANITIZER})
    add_link_options(-fsanitize=address,undefined)
  else()
    message(FATAL_ERROR "fuzz targets build with VELM_SANITIZE 'address' or ''")
  endif()
endif()
