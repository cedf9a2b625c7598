# Helpers that give every area of the source tree the same shape:
#   velm_library(<target> DIR <dir> [DEPS ...] [NO_UNITY] [NO_POOL] [SEPARATE <file> ...])
#     one library from every .cpp below <dir>, tests and fuzz targets excluded
#     (the end-to-end tools link every such library);
#   velm_tests(<target> DIR <dir> [DEPS ...] [NO_UNITY] [NO_POOL] [SEPARATE <file> ...])
#     one GoogleTest binary from every *_test.cpp below <dir>, registered in CTest
#     (-DVELM_TEST_SOURCES_<target>=<regex> keeps only the test files whose
#     path matches: the ThreadSanitizer run builds just the suites it runs);
#   velm_fuzz_targets(DIR <dir> DEPS ...)
#     one libFuzzer target per *_fuzz.cpp below <dir> (only with VELM_FUZZ):
#     one program for the area (for all of internal/ in a pooled build), and
#     <name>_fuzz a link to it that runs that target; the target
#     `fuzz_targets` builds them all and nothing else.
#
# Unity builds. Libraries and test binaries compile their sources in batches:
# each batch is one generated file that includes up to VELM_UNITY_BATCH
# sources of the same first-level folder below <dir> (the files directly in
# <dir> form a folder of their own), in path order; folders of fewer than
# VELM_UNITY_SMALL_FOLDER sources share batches. The Debug preset (the build
# that CI compiles first and most) uses batches of 16 and pools folders of
# fewer than 8 sources: about half the compile time of batches of 8 in the
# libraries and tests of rtsplib/ and rtmplib/; the other presets keep 8 and
# single-source folders until their builds are checked with the larger
# batches (other sources meet in a batch, so other names may collide).
# Headers are then read, and templates instantiated, once per batch instead
# of once per source, which halves the compile time of the tree. Sources of
# one batch share a translation unit, so two of them must not define the
# same name in the same namespace (anonymous namespaces included) nor leak a
# `using namespace` or a macro that changes another's meaning; shared test
# helpers go in a header of the folder. A source that cannot follow this is
# listed after SEPARATE (its path relative to <dir>) or given the CMake
# source property SKIP_UNITY_BUILD_INCLUSION, and is compiled on its own;
# NO_UNITY compiles a whole target file by file. -DVELM_UNITY=OFF turns batches off everywhere
# (quicker rebuilds while editing one test; compile_commands.json then lists
# every source).
#
# Pools. Most components of internal/ are a library of one to ten sources
# and a test binary of as many test files: a target each, so their sources
# could not share batches (a component of four sources was a batch of four,
# reading the same headers as its neighbour's), and every test binary was a
# link of its own. With VELM_POOL (the default), the libraries of such
# components (at most VELM_POOL_SOURCES sources) are compiled together into
# one library, velm_internal, in batches of VELM_UNITY_BATCH sources, and the
# component's target becomes an interface library that links it; their
# tests likewise form one test binary, internal_tests (CTest names the tests
# by their suites, as before). internal/CMakeLists.txt creates both pools
# after its components (velm_pools()). A component that sets properties of
# its own targets (target_link_libraries(<target> PRIVATE ...),
# target_sources of a generated source ...) passes NO_POOL. The
# ThreadSanitizer and fuzz presets turn pools off: they build single
# components' targets.
#
# Test binaries use one precompiled header (GoogleTest, GoogleMock and the
# common kit), built once by velm_test_support (tests/support/).

option(VELM_UNITY "Compile the sources of libraries and test binaries in batches (unity build)" ON)
set(VELM_UNITY_BATCH 8 CACHE STRING "Largest number of sources compiled as one unit in a unity build")
set(VELM_UNITY_SMALL_FOLDER 2 CACHE STRING "Folders of fewer sources than this share unity batches")
option(VELM_TEST_FORK "Run each unit test in a process forked from a started test binary (see _velm_test_fork_server)" ON)
option(VELM_TEST_PCH "Precompile the headers that every test binary includes" ON)
option(VELM_POOL "Compile the small components of internal/ as one library and one test binary" ON)
# Link checks. Without pools every library of internal/ is a static library of
# its own; with VELM_LINK_CHECKS each also gets <target>_link_check (not built
# by default): an empty program that links every object of the library and
# nothing but its declared DEPS, so that a dependency a component uses without
# declaring it fails to link. The pooled build cannot see such a dependency
# (the pool links every component at once). scripts/test.sh builds the checks
# of the libraries that the ThreadSanitizer build compiles anyway: links only.
option(VELM_LINK_CHECKS "Give every library of internal/ a link check (with VELM_POOL off)" OFF)
set(VELM_POOL_SOURCES 10 CACHE STRING "Most sources (or test files) of a component that joins a pool")

# Replaces the sources of <target> by unity batches (see above). <sources>
# are absolute paths below <dir>; <separate> lists paths relative to <dir>.
# ONE_GROUP batches the sources in path order, whatever their folders (pools).
function(_velm_unity target dir sources separate)
  if(NOT VELM_UNITY OR VELM_UNITY_BATCH LESS 2)
    return()
  endif()
  set(one_group FALSE)
  if("ONE_GROUP" IN_LIST ARGN)
    set(one_group TRUE)
  endif()
  file(RELATIVE_PATH area ${CMAKE_SOURCE_DIR} ${dir})
  string(MAKE_C_IDENTIFIER "${area}" area_id)
  set(groups)
  foreach(src ${sources})
    file(RELATIVE_PATH rel ${dir} ${src})
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    if(rel IN_LIST separate OR skip)
      continue()
    endif()
    if(one_group)
      set(group "pool")
    elseif(rel MATCHES "^([^/]+)/")
      string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" group)
    else()
      set(group "top")
    endif()
    list(APPEND groups ${group})
    list(APPEND "members_${group}" ${src})
  endforeach()
  list(REMOVE_DUPLICATES groups)
  # Small folders (fewer than VELM_UNITY_SMALL_FOLDER sources) share batches:
  # a unit of their own would read the same headers again for a handful of
  # sources.
  set(pooled)
  foreach(group ${groups})
    list(LENGTH members_${group} count)
    if(count LESS VELM_UNITY_SMALL_FOLDER)
      list(APPEND pooled ${members_${group}})
      list(REMOVE_ITEM groups ${group})
    endif()
  endforeach()
  if(pooled)
    set(members_small_folders ${pooled})
    list(APPEND groups small_folders)
  endif()

  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/unity_${target})
  set(generated)
  foreach(group ${groups})
    set(members ${members_${group}})
    list(LENGTH members count)
    if(count LESS 2)
      continue()  # a lone source is compiled as it is
    endif()
    # Batches of near-equal size, so that no batch holds a lone straggler.
    math(EXPR batches "(${count} + ${VELM_UNITY_BATCH} - 1) / ${VELM_UNITY_BATCH}")
    math(EXPR per_batch "(${count} + ${batches} - 1) / ${batches}")
    set(index 0)
    set(batch 0)
    set(content "")
    foreach(src ${members})
      file(RELATIVE_PATH from_root ${CMAKE_SOURCE_DIR} ${src})
      # Included by its path from the source root (on the include path), so
      # that the generated file reads the same in every checkout and the
      # compiler cache serves a fresh clone elsewhere.
      string(APPEND content "#include \"${from_root}\"\n")
      list(APPEND batched ${src})
      math(EXPR index "${index} + 1")
      math(EXPR in_batch "${index} % ${per_batch}")
      if(in_batch EQUAL 0 OR index EQUAL count)
        set(unit ${out_dir}/${group}_${batch}.cpp)
        string(PREPEND content "// Generated by cmake/VelmTargets.cmake: sources of ${area}/ compiled as one unit.\n")
        file(CONFIGURE OUTPUT ${unit} CONTENT "${content}" @ONLY)
        list(APPEND generated ${unit})
        set(content "")
        math(EXPR batch "${batch} + 1")
      endif()
    endforeach()
  endforeach()
  if(generated)
    # The batched sources stay in the target (IDEs list them, and editing one
    # rebuilds its batch) but are not compiled on their own.
    set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${generated})
    # g++ takes every included source for a header, and warns of types with
    # internal linkage (a coroutine frame, a class of an anonymous namespace)
    # that a header could only share with one unit; here each source is in
    # exactly one unit.
    set_source_files_properties(${generated} PROPERTIES
      COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>")
  endif()
endfunction()

# Drops from `var` the files below a subdirectory of `dir` that has a
# CMakeLists.txt of its own: such a directory is an area of its own (as
# internal/staticsources/mpegts is inside internal/staticsources).
function(velm_drop_nested_areas var dir)
  set(kept)
  foreach(src ${${var}})
    get_filename_component(d ${src} DIRECTORY)
    set(nested FALSE)
    while(NOT d STREQUAL dir AND d MATCHES "^${dir}/")
      if(EXISTS ${d}/CMakeLists.txt)
        set(nested TRUE)
        break()
      endif()
      get_filename_component(d ${d} DIRECTORY)
    endwhile()
    if(NOT nested)
      list(APPEND kept ${src})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# Sets `var` to TRUE when a component of <dir> with <sources> joins the pool
# (see above).
function(_velm_poolable var dir sources no_unity no_pool)
  set(${var} FALSE PARENT_SCOPE)
  list(LENGTH sources count)
  if(VELM_POOL AND VELM_UNITY AND NOT no_unity AND NOT no_pool AND dir MATCHES "^${CMAKE_SOURCE_DIR}/internal/"
     AND count LESS_EQUAL VELM_POOL_SOURCES)
    set(${var} TRUE PARENT_SCOPE)
  endif()
endfunction()

# Adds a component's sources to <pool> (LIB or TESTS): its sources, its DEPS,
# and the sources to compile on their own (SEPARATE, SKIP_UNITY_BUILD_INCLUSION:
# read here, in the component's directory).
function(_velm_pool_add pool target dir sources deps separate)
  foreach(src ${sources})
    file(RELATIVE_PATH rel ${dir} ${src})
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    if(rel IN_LIST separate OR skip)
      file(RELATIVE_PATH from_internal ${CMAKE_SOURCE_DIR}/internal ${src})
      set_property(GLOBAL APPEND PROPERTY VELM_POOL_${pool}_SEPARATE ${from_internal})
    endif()
  endforeach()
  # The pool is created in internal/: imported targets of the component's
  # directory (find_package, pkg_check_modules) must be seen there.
  get_property(imported DIRECTORY PROPERTY IMPORTED_TARGETS)
  foreach(dep ${deps})
    if(dep IN_LIST imported)
      set_property(TARGET ${dep} PROPERTY IMPORTED_GLOBAL TRUE)
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VELM_POOL_${pool}_SOURCES ${sources})
  set_property(GLOBAL APPEND PROPERTY VELM_POOL_${pool}_DEPS ${deps})
  set_property(GLOBAL APPEND PROPERTY VELM_POOL_${pool}_TARGETS ${target})
endfunction()

# Runs each test of <target> (under CTest) in a process forked from a server
# of the binary that has started once (tests/support/test_main.cpp): a
# sanitized test binary takes about a second to start and end, much more than
# most of its tests, and CTest starts it once per test.
function(_velm_test_fork_server target)
  if(VELM_TEST_FORK)
    find_program(VELM_TEST_PYTHON python3 HINTS /usr/bin REQUIRED)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR
                          "${VELM_TEST_PYTHON};${CMAKE_SOURCE_DIR}/tests/support/run_test.py")
  endif()
endfunction()

# Links a test program without PIE: each test (a process of its own under
# CTest) then starts without relocating the millions of pointers of the
# sanitizers' metadata, which took most of a sanitized test binary's start.
# ThreadSanitizer wants PIE.
function(_velm_test_program_without_pie target)
  if(NOT VELM_SANITIZE STREQUAL "thread")
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()

# Creates the pools of internal/ (velm_internal, internal_tests) from the
# components that joined them; internal/CMakeLists.txt calls it last.
function(velm_pools)
  set(internal ${CMAKE_SOURCE_DIR}/internal)
  get_property(pooled GLOBAL PROPERTY VELM_POOL_LIB_TARGETS)
  get_property(sources GLOBAL PROPERTY VELM_POOL_LIB_SOURCES)
  if(sources)
    get_property(deps GLOBAL PROPERTY VELM_POOL_LIB_DEPS)
    get_property(separate GLOBAL PROPERTY VELM_POOL_LIB_SEPARATE)
    list(REMOVE_DUPLICATES deps)
    list(REMOVE_ITEM deps ${pooled})
    add_library(velm_internal STATIC ${sources})
    target_include_directories(velm_internal PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(velm_internal PUBLIC ${deps} PRIVATE velm_warnings)
    _velm_unity(velm_internal ${internal} "${sources}" "${separate}" ONE_GROUP)
  endif()
  get_property(sources GLOBAL PROPERTY VELM_POOL_TESTS_SOURCES)
  if(sources)
    get_property(deps GLOBAL PROPERTY VELM_POOL_TESTS_DEPS)
    get_property(separate GLOBAL PROPERTY VELM_POOL_TESTS_SEPARATE)
    list(REMOVE_DUPLICATES deps)
    add_executable(internal_tests ${sources})
    target_link_libraries(internal_tests PRIVATE ${deps} velm_test_support GTest::gmock velm_test_main velm_warnings)
    if(VELM_TEST_PCH)
      target_precompile_headers(internal_tests REUSE_FROM velm_test_support)
    endif()
    _velm_unity(internal_tests ${internal} "${sources}" "${separate}" ONE_GROUP)
    _velm_test_program_without_pie(internal_tests)
    _velm_test_fork_server(internal_tests)
    gtest_discover_tests(internal_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "VELM_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
  get_property(sources GLOBAL PROPERTY VELM_POOL_FUZZ_SOURCES)
  if(sources)
    get_property(deps GLOBAL PROPERTY VELM_POOL_FUZZ_DEPS)
    list(REMOVE_DUPLICATES deps)
    _velm_fuzz_program(internal_fuzzers internal "${sources}" "${deps}")
  endif()
endfunction()

function(velm_library target)
  cmake_parse_arguments(ARG "NO_UNITY;NO_POOL" "DIR" "DEPS;SEPARATE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "(_test|_fuzz|_bench)\\.cpp$")
  velm_drop_nested_areas(sources ${ARG_DIR})
  if(NOT sources)
    return()  # an area that has no code yet
  endif()
  _velm_poolable(pool ${ARG_DIR} "${sources}" "${ARG_NO_UNITY}" "${ARG_NO_POOL}")
  if(pool)
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE velm_internal)
    _velm_pool_add(LIB ${target} ${ARG_DIR} "${sources}" "${ARG_DEPS}" "${ARG_SEPARATE}")
    set_property(GLOBAL APPEND PROPERTY VELM_LIBRARIES ${target})
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE velm_warnings)
  if(NOT ARG_NO_UNITY)
    _velm_unity(${target} ${ARG_DIR} "${sources}" "${ARG_SEPARATE}")
  endif()
  set_property(GLOBAL APPEND PROPERTY VELM_LIBRARIES ${target})
  if(VELM_LINK_CHECKS AND NOT VELM_POOL AND ARG_DIR MATCHES "^${CMAKE_SOURCE_DIR}/internal/")
    set(main ${CMAKE_BINARY_DIR}/link_check_main.cpp)
    if(NOT EXISTS ${main})
      file(WRITE ${main} "int main() { return 0; }\n")
    endif()
    add_executable(${target}_link_check EXCLUDE_FROM_ALL ${main})
    target_link_libraries(${target}_link_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}>")
  endif()
endfunction()

function(velm_tests target)
  if(NOT VELM_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_UNITY;NO_POOL" "DIR" "DEPS;SEPARATE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  velm_drop_nested_areas(sources ${ARG_DIR})
  if(DEFINED VELM_TEST_SOURCES_${target})
    list(FILTER sources INCLUDE REGEX "${VELM_TEST_SOURCES_${target}}")
  endif()
  if(NOT sources)
    return()
  endif()
  _velm_poolable(pool ${ARG_DIR} "${sources}" "${ARG_NO_UNITY}" "${ARG_NO_POOL}")
  if(pool)
    _velm_pool_add(TESTS ${target} ${ARG_DIR} "${sources}" "${ARG_DEPS}" "${ARG_SEPARATE}")
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} velm_test_support GTest::gmock velm_test_main velm_warnings)
  if(VELM_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM velm_test_support)
  endif()
  if(NOT ARG_NO_UNITY)
    _velm_unity(${target} ${ARG_DIR} "${sources}" "${ARG_SEPARATE}")
  endif()
  _velm_test_program_without_pie(${target})
  _velm_test_fork_server(${target})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "VELM_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

function(velm_fuzz_targets)
  if(NOT VELM_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*_fuzz.cpp)
  velm_drop_nested_areas(sources ${ARG_DIR})
  if(NOT sources)
    return()
  endif()
  # The targets of an area are one program (one link of the sanitizers and
  # libFuzzer instead of one per target), and <name>_fuzz beside it is a link
  # to the program, which fuzzes the target it is started as. In a pooled
  # build every component of internal/ links the whole pool, so their targets
  # (and those of components outside the pool, which link it through their
  # dependencies) share one program, internal/internal_fuzzers (velm_pools
  # creates it): a program per component would be the same 300 MB link each
  # time.
  get_property(pooled GLOBAL PROPERTY VELM_POOL_LIB_TARGETS)
  set(joins_pool FALSE)
  if(pooled AND ARG_DIR MATCHES "^${CMAKE_SOURCE_DIR}/internal/")
    set(joins_pool TRUE)
  endif()
  if(joins_pool)
    set(program internal_fuzzers)
    set(program_path ${CMAKE_BINARY_DIR}/internal/${program})
    set_property(GLOBAL APPEND PROPERTY VELM_POOL_FUZZ_SOURCES ${sources})
    set_property(GLOBAL APPEND PROPERTY VELM_POOL_FUZZ_DEPS ${ARG_DEPS})
  else()
    file(RELATIVE_PATH area ${CMAKE_SOURCE_DIR} ${ARG_DIR})
    string(MAKE_C_IDENTIFIER "${area}" area_id)
    set(program ${area_id}_fuzzers)
    set(program_path ${CMAKE_CURRENT_BINARY_DIR}/${program})
    _velm_fuzz_program(${program} ${area} "${sources}" "${ARG_DEPS}")
  endif()
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    file(CREATE_LINK ${program_path} ${CMAKE_CURRENT_BINARY_DIR}/${name} SYMBOLIC)
    add_custom_target(${name})  # `--target <name>_fuzz` still builds the target
    add_dependencies(${name} ${program})
    set_property(GLOBAL APPEND PROPERTY VELM_FUZZ_TARGETS ${name})
  endforeach()
endfunction()

# The precompiled header of every fuzz program: the standard library, JSON,
# fmt and the common kit, which most targets include and which took more than
# a third of each target's compile. The targets are single sources (not
# batched: each has helpers of its own), about half the units of the debug
# build. Built once, by velm_fuzz_pch, with the flags every fuzz source has.
option(VELM_FUZZ_PCH "Precompile the headers that the fuzz targets include" ON)
function(_velm_fuzz_pch)
  if(TARGET velm_fuzz_pch)
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/velm_fuzz_pch.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Generated by cmake/VelmTargets.cmake: builds the fuzz programs' precompiled header.\n")
  add_library(velm_fuzz_pch OBJECT ${source})
  target_link_libraries(velm_fuzz_pch PRIVATE velm_common)
  target_compile_options(velm_fuzz_pch PRIVATE -pthread)
  target_precompile_headers(velm_fuzz_pch PRIVATE
    <algorithm> <array> <chrono> <cstddef> <cstdint> <cstring> <filesystem> <functional> <map> <memory>
    <optional> <span> <string> <string_view> <utility> <variant> <vector>
    <nlohmann/json.hpp> <fmt/format.h> [["common/bytes.hpp"]] [["common/error.hpp"]])
endfunction()

# One fuzz program of <sources>: each source's LLVMFuzzerTestOneInput is
# renamed velm_fuzz_<name> when compiled, so the sources stay as they are
# (and each still builds alone); the generated entry point calls the one of
# the name the program is started as. Source properties belong to the
# directory that creates the program, so this sets them there.
function(_velm_fuzz_program program area sources deps)
  set(names)
  set(declarations "")
  set(entries "")
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    if(name IN_LIST names)
      message(FATAL_ERROR "two fuzz targets of ${area}/ are named ${name}")
    endif()
    list(APPEND names ${name})
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_DEFINITIONS LLVMFuzzerTestOneInput=velm_fuzz_${name})
    string(APPEND declarations "extern \"C\" int velm_fuzz_${name}(const uint8_t* data, size_t size);\n")
    string(APPEND entries "    {\"${name}\", velm_fuzz_${name}},\n")
  endforeach()
  set(main ${CMAKE_CURRENT_BINARY_DIR}/${program}_main.cpp)
  file(CONFIGURE OUTPUT ${main} CONTENT "\
// Generated by cmake/VelmTargets.cmake: the entry point of the fuzz targets of ${area}/.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

${declarations}
namespace {

struct Target {
  const char* name;
  int (*run)(const uint8_t* data, size_t size);
};

const Target kTargets[] = {
${entries}};

int (*chosen)(const uint8_t* data, size_t size) = nullptr;

}  // namespace

extern \"C\" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* path = *argc > 0 ? (*argv)[0] : \"\";
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  for (const Target& target : kTargets) {
    if (std::strcmp(target.name, name) == 0) {
      chosen = target.run;
      return 0;
    }
  }
  std::fprintf(stderr, \"%s: start this program as one of its fuzz targets (a link named after it):\\n\", name);
  for (const Target& target : kTargets) {
    std::fprintf(stderr, \"  %s\\n\", target.name);
  }
  std::exit(2);
}

extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return chosen(data, size); }
" @ONLY)
  add_executable(${program} ${main} ${sources})
  target_link_libraries(${program} PRIVATE ${deps})
  target_link_options(${program} PRIVATE -fsanitize=fuzzer)
  if(VELM_FUZZ_PCH)
    _velm_fuzz_pch()
    # Some dependencies ask for -pthread, which a precompiled header must match.
    target_compile_options(${program} PRIVATE -pthread)
    target_precompile_headers(${program} REUSE_FROM velm_fuzz_pch)
  endif()
  if(NOT TARGET fuzz_targets)
    add_custom_target(fuzz_targets)
  endif()
  add_dependencies(fuzz_targets ${program})
endfunction()
