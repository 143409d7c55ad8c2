# The resources of the Windows executable (src/platform/win32/resources.rc.in): the icon, drawn at
# build time from the built-in tray picture by a small program built for the build machine
# (cmake/icon_gen.cpp; never committed), the version information from the project's version and
# the application manifest. Sets NUDGELET_WINDOWS_RESOURCES, the resource script to compile into
# the executable; NUDGELET_ICON (the icon file's path) is set by the top-level CMakeLists.txt, as
# the installer uses it too.

find_program(NUDGELET_HOST_CXX NAMES c++ g++ clang++ REQUIRED
             DOC "C++ compiler for the build machine, which draws the executable's icon")

set(icon_generator "${CMAKE_BINARY_DIR}/generated/icon_gen")
add_custom_command(
  OUTPUT "${NUDGELET_ICON}"
  COMMAND "${NUDGELET_HOST_CXX}" -std=c++20 -O1 -I "${PROJECT_SOURCE_DIR}/src"
          "${PROJECT_SOURCE_DIR}/cmake/icon_gen.cpp" -o "${icon_generator}"
  COMMAND "${icon_generator}" "${NUDGELET_ICON}"
  DEPENDS "${PROJECT_SOURCE_DIR}/cmake/icon_gen.cpp" "${PROJECT_SOURCE_DIR}/src/shell/builtin_icon.hpp"
  COMMENT "Drawing the program's icon ${NUDGELET_ICON}"
  VERBATIM)

set(NUDGELET_MANIFEST "${CMAKE_BINARY_DIR}/generated/nudgelet-companion.manifest")
configure_file("${PROJECT_SOURCE_DIR}/src/platform/win32/nudgelet-companion.manifest.in" "${NUDGELET_MANIFEST}" @ONLY)
set(NUDGELET_WINDOWS_RESOURCES "${CMAKE_BINARY_DIR}/generated/nudgelet-companion.rc")
configure_file("${PROJECT_SOURCE_DIR}/src/platform/win32/resources.rc.in" "${NUDGELET_WINDOWS_RESOURCES}" @ONLY)
# windres reports no dependencies: the script is compiled again when the icon or manifest change.
set_source_files_properties("${NUDGELET_WINDOWS_RESOURCES}" PROPERTIES OBJECT_DEPENDS "${NUDGELET_ICON};${NUDGELET_MANIFEST}")
