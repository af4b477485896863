# Helpers that keep the per-package CMake files short.
#
#   svc_library(NAME SOURCES a.cpp b.cpp DEPS other_lib dep::curl)
#     One library per package; headers are included as "service/pkg/x.h" etc.
#   svc_test(NAME SOURCES x_test.cpp DEPS lib [LABELS unit|integration|system])
#     A GoogleTest binary registered with CTest; "unit" by default. Unit tests
#     also run under the sanitizers; the others need servers the scripts start.
#     Add the label "tsan" to run a unit test under ThreadSanitizer as well.
#   svc_fuzzer(NAME SOURCES x_fuzz.cpp DEPS lib [CORPUS dir] [RSS_LIMIT_MB n])
#     A libFuzzer target, built only with -DFUZZ=ON (clang); CORPUS is its
#     seed folder in the tree, RSS_LIMIT_MB the memory it may use (default
#     2048). scripts/fuzz.sh runs every target.
function(svc_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

function(svc_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT 600
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# Adds every immediate subfolder that has a CMakeLists.txt, so packages can be
# added without touching their parent.
function(svc_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

function(svc_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS;RSS_LIMIT_MB" "SOURCES;DEPS" ${ARGN})
  if(NOT FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus "")
  if(A_CORPUS)
    get_filename_component(corpus ${A_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(rss 2048)
  if(A_RSS_LIMIT_MB)
    set(rss ${A_RSS_LIMIT_MB})
  endif()
  set_property(GLOBAL APPEND PROPERTY SVC_FUZZ_TARGETS "${name} $<TARGET_FILE:${name}> ${rss} ${corpus}")
endfunction()

# build-fuzz/fuzz_targets.txt: one line per target, "name binary rss_limit_mb corpus".
function(svc_write_fuzz_targets)
  get_property(targets GLOBAL PROPERTY SVC_FUZZ_TARGETS)
  list(JOIN targets "\n" lines)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz_targets.txt CONTENT "${lines}\n")
endfunction()
