# The install rules and the Debian package, installed into throw-away folders.
if(NUDGELET_PYTHON3 AND NOT WIN32)
  nudgelet_e2e_test(e2e.package package_e2e.py ${CMAKE_BINARY_DIR} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
