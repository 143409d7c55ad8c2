# Nayuki's QR Code generator (Debian's libqrcodegencpp-dev; the Windows build has its own copy in
# the cross prefix, without a pkg-config file): one target, nudgelet_qrcodegen.
add_library(nudgelet_qrcodegen INTERFACE)
pkg_check_modules(QRCODEGEN IMPORTED_TARGET qrcodegencpp)
if(QRCODEGEN_FOUND)
  target_link_libraries(nudgelet_qrcodegen INTERFACE PkgConfig::QRCODEGEN)
else()
  find_path(QRCODEGEN_INCLUDE_DIR qrcodegen.hpp PATH_SUFFIXES qrcodegen REQUIRED)
  find_library(QRCODEGEN_LIBRARY NAMES qrcodegencpp REQUIRED)
  target_include_directories(nudgelet_qrcodegen INTERFACE "${QRCODEGEN_INCLUDE_DIR}")
  target_link_libraries(nudgelet_qrcodegen INTERFACE "${QRCODEGEN_LIBRARY}")
endif()
