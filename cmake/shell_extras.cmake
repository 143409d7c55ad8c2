# What the desktop shell library needs beyond its globbed sources: the generated popup font and
# the QR encoder (Nayuki's qrcodegen, Debian's libqrcodegencpp-dev).

get_target_property(nudgelet_shell_type nudgelet_shell TYPE)
if(nudgelet_shell_type STREQUAL "INTERFACE_LIBRARY")
  return()  # no shell sources yet
endif()

include(${PROJECT_SOURCE_DIR}/cmake/font.cmake)
target_sources(nudgelet_shell PRIVATE "${NUDGELET_FONT_SOURCE}")

pkg_check_modules(QRCODEGEN IMPORTED_TARGET qrcodegencpp)
if(QRCODEGEN_FOUND)
  target_link_libraries(nudgelet_shell PUBLIC PkgConfig::QRCODEGEN)
else()
  # No pkg-config file (a cross build with its own copy): look for the header and library.
  find_path(QRCODEGEN_INCLUDE_DIR qrcodegen.hpp PATH_SUFFIXES qrcodegen REQUIRED)
  find_library(QRCODEGEN_LIBRARY NAMES qrcodegencpp REQUIRED)
  target_include_directories(nudgelet_shell PUBLIC "${QRCODEGEN_INCLUDE_DIR}")
  target_link_libraries(nudgelet_shell PUBLIC "${QRCODEGEN_LIBRARY}")
endif()
