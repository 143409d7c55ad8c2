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
# In an AddressSanitizer build the end-to-end tests run under sanitizer_reports.py, which fails a
# test on any sanitizer report from a program it started, and are labelled "sanitized" as well
# (scripts/test runs them there). NUDGELET_E2E_SANITIZED is the command that runs a test so, and
# NUDGELET_E2E_PROGRAM_LABELS the labels; nudgelet_e2e_test uses both.
set(NUDGELET_E2E_PROGRAM_LABELS e2e)
if(NUDGELET_PYTHON3 AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=[a-z,]*address")
  set(NUDGELET_E2E_SANITIZED ${NUDGELET_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/sanitizer_reports.py)
  list(APPEND NUDGELET_E2E_PROGRAM_LABELS sanitized)
endif()

# nudgelet_e2e_test(<name> <script> [<argument>...] [NOT_SANITIZED <reason>] [PROPERTIES <property> <value>...])
# An end-to-end test: python3 runs <script> of this folder with the arguments. Labelled e2e, and in
# an AddressSanitizer build run under sanitizer_reports.py and labelled sanitized as well, unless
# NOT_SANITIZED says why a sanitizer build cannot run it. PROPERTIES are the test's other properties;
# there its TIMEOUT, a bound against a hang, is three times as long: the instrumented programs run
# some times slower (a test that sprays 200,000 requests took twice as long on a loaded machine).
set(NUDGELET_E2E_SANITIZED_TIMEOUT_FACTOR 3)
function(nudgelet_e2e_test name script)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "NOT_SANITIZED" "PROPERTIES")
  if(NUDGELET_E2E_SANITIZED AND NOT ARG_NOT_SANITIZED)
    set(runner ${NUDGELET_E2E_SANITIZED})
    set(labels ${NUDGELET_E2E_PROGRAM_LABELS})
  else()
    set(runner)
    set(labels e2e)
  endif()
  add_test(NAME ${name}
           COMMAND ${runner} ${NUDGELET_PYTHON3} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${script} ${ARG_UNPARSED_ARGUMENTS})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" ${ARG_PROPERTIES})
  get_test_property(${name} TIMEOUT timeout)
  if(runner AND timeout)
    math(EXPR timeout "${timeout} * ${NUDGELET_E2E_SANITIZED_TIMEOUT_FACTOR}")
    set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout})
  endif()
  if(ARG_NOT_SANITIZED)
    set_tests_properties(${name} PROPERTIES NUDGELET_NOT_SANITIZED "${ARG_NOT_SANITIZED}")
  endif()
endfunction()

foreach(area abuse accept_faults address_spray config_edits desktop disk_failures flood hostile_data installer keyring
        keyring_stall network_details orderly_end package service shell windows_resources)
  include(${CMAKE_CURRENT_LIST_DIR}/${area}.e2e.cmake)
endforeach()

# A sanitizer build says which e2e tests it leaves out: each with its reason, and any added
# without nudgelet_e2e_test, which a sanitizer report would pass unseen.
if(NUDGELET_E2E_SANITIZED)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} LABELS labels)
    get_test_property(${test} NUDGELET_NOT_SANITIZED reason)
    if("e2e" IN_LIST labels AND NOT "sanitized" IN_LIST labels)
      if(reason)
        message(STATUS "${test} does not run under the sanitizers: ${reason}")
      else()
        message(WARNING "${test} is an e2e test outside the sanitized set: add it with nudgelet_e2e_test")
      endif()
    endif()
  endforeach()
endif()
