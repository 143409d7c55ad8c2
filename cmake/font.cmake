# The popup's 8x8 bitmap font: generated at build time from the VGA console font into
# ${CMAKE_BINARY_DIR}/generated/font8x8.cpp (never committed).

set(NUDGELET_FONT_PSF "/usr/share/consolefonts/Lat15-VGA8.psf.gz" CACHE FILEPATH
    "Gzipped PSF1 8x8 console font from which the popup font is generated")
if(NOT EXISTS "${NUDGELET_FONT_PSF}")
  message(FATAL_ERROR "console font ${NUDGELET_FONT_PSF} not found (Debian package console-setup-linux)")
endif()

set(NUDGELET_FONT_SOURCE "${CMAKE_BINARY_DIR}/generated/font8x8.cpp")
add_custom_command(
  OUTPUT "${NUDGELET_FONT_SOURCE}"
  COMMAND "${CMAKE_COMMAND}" "-DPSF=${NUDGELET_FONT_PSF}" "-DOUT=${NUDGELET_FONT_SOURCE}"
          -P "${PROJECT_SOURCE_DIR}/cmake/font_gen.cmake"
  DEPENDS "${PROJECT_SOURCE_DIR}/cmake/font_gen.cmake" "${NUDGELET_FONT_PSF}"
  COMMENT "Generating the 8x8 popup font from ${NUDGELET_FONT_PSF}"
  VERBATIM)
