# The fuzzing build: every target of the project compiled with libFuzzer's coverage hooks and
# AddressSanitizer + UndefinedBehaviorSanitizer; fuzz/ links the drivers. Needs clang >= 16:
# older clang cannot compile libstdc++ 12's <expected> (conditionally trivial destructors).
#
# libstdc++ 12 hides <expected> unless __cpp_concepts >= 202002L, which clang 16 does not yet
# advertise although it implements what that header uses; the define below lifts the guard.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "NUDGELET_FUZZ needs clang 16 or newer (CXX=clang++-16); this is "
                      "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
endif()
# Build just the fuzz targets here (scripts/fuzz does).
add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L
                    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
