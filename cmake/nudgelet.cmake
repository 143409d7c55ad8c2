# Shared build helpers: every target gets the same warnings and include root.

set(NUDGELET_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
# g++ 12 misreads the sized delete of Boost.Asio's coroutine frames under optimisation.
list(APPEND NUDGELET_WARNINGS -Wno-mismatched-new-delete)
# g++ 12 at -O3 (Release) sees overlapping copies in std::string's own inline code (GCC bug 105651).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND NUDGELET_WARNINGS -Wno-restrict)
endif()
if(NUDGELET_WARNINGS_AS_ERRORS)
  list(APPEND NUDGELET_WARNINGS -Werror)
endif()

function(nudgelet_warnings target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${NUDGELET_WARNINGS}>)
endfunction()

# nudgelet_library(name SOURCES a.cpp b.cpp DEPS lib1 lib2)
function(nudgelet_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A folder with headers only (or none yet): an interface target keeps the graph intact.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  nudgelet_warnings(${name})
endfunction()

# nudgelet_test(name [CONCURRENT] SOURCES a_test.cpp DEPS lib1)
# Every test is labelled "unit". CONCURRENT marks an area whose code runs on several threads at
# once: its tests are labelled "concurrent" as well and built by the target
# nudgelet_concurrent_tests, which scripts/test runs again under ThreadSanitizer.
add_custom_target(nudgelet_concurrent_tests)
function(nudgelet_test name)
  cmake_parse_arguments(ARG "CONCURRENT" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  nudgelet_warnings(${name})
  set(labels unit)
  if(ARG_CONCURRENT)
    list(APPEND labels concurrent)
    add_dependencies(nudgelet_concurrent_tests ${name})
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Listing the cases would run the emulator at build time: one test per executable instead.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
    if(ARG_CONCURRENT)
      # The discovery's PROPERTIES cannot carry a list: the second label is set on the listed
      # cases by a file ctest reads after the discovered ones.
      set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
      file(WRITE ${labels_file} "if(${name}_TESTS)\n"
                                "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
                                "endif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
    endif()
  endif()
endfunction()
