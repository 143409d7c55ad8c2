# Black-box tests against real peers (curl, openssl, python3). Each area keeps its own part
# beside this file as <area>.e2e.cmake.
# The Windows build's tests run its executables under wine64, each test in a prefix of its own
# under this folder (the single-instance mutex and the windows are per wineserver).
if(WIN32)
  set(NUDGELET_E2E_WINE_DIR ${CMAKE_BINARY_DIR}/e2e-wine)
endif()
# Debian's python3, which has python3-h2 (the shared harness needs it); a python3 earlier on PATH
# (pyenv and the like) may not have it. Elsewhere: whatever python3 is on PATH.
find_program(NUDGELET_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(NUDGELET_PYTHON3 python3)
# In an AddressSanitizer build the tests of the desktop program run under sanitizer_reports.py,
# which fails a test on any sanitizer report from a program it started, and are labelled
# "sanitized" as well (scripts/test runs them).
set(NUDGELET_E2E_PROGRAM_LABELS e2e)
if(NUDGELET_PYTHON3 AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=[a-z,]*address")
  set(NUDGELET_E2E_SANITIZED ${NUDGELET_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/sanitizer_reports.py)
  list(APPEND NUDGELET_E2E_PROGRAM_LABELS sanitized)
endif()
foreach(area abuse address_spray config_edits desktop disk_failures flood hostile_data installer keyring_stall
        network_details orderly_end package service shell windows_resources)
  include(${CMAKE_CURRENT_LIST_DIR}/${area}.e2e.cmake)
endforeach()
