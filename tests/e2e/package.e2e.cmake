# The install rules and the Debian package, installed into throw-away folders.
if(NUDGELET_PYTHON3 AND NOT WIN32)
  add_test(NAME e2e.package COMMAND ${NUDGELET_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/package_e2e.py ${CMAKE_BINARY_DIR})
  set_tests_properties(e2e.package PROPERTIES LABELS e2e TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
