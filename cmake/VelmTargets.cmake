# Helpers that give every area of the source tree the same shape:
#   velm_library(<target> DIR <dir> [DEPS ...])
#     one library from every .cpp below <dir>, tests and fuzz targets excluded
#     (the end-to-end tools link every such library);
#   velm_tests(<target> DIR <dir> [DEPS ...])
#     one GoogleTest binary from every *_test.cpp below <dir>, registered in CTest;
#   velm_fuzz_targets(DIR <dir> DEPS ...)
#     one libFuzzer binary per *_fuzz.cpp below <dir> (only with VELM_FUZZ);
#     the target `fuzz_targets` builds them all and nothing else.

function(velm_library target)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "(_test|_fuzz|_bench)\\.cpp$")
  if(NOT sources)
    return()  # an area that has no code yet
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE velm_warnings)
  set_property(GLOBAL APPEND PROPERTY VELM_LIBRARIES ${target})
endfunction()

function(velm_tests target)
  if(NOT VELM_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main velm_warnings)
  target_compile_definitions(${target} PRIVATE VELM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "VELM_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

function(velm_fuzz_targets)
  if(NOT VELM_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*_fuzz.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY VELM_FUZZ_TARGETS ${name})
    if(NOT TARGET fuzz_targets)
      add_custom_target(fuzz_targets)
    endif()
    add_dependencies(fuzz_targets ${name})
  endforeach()
endfunction()
