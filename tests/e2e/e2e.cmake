# Black-box tests against real peers (curl, openssl, python3). Each area keeps its own part
# beside this file as <area>.e2e.cmake.
# The Windows build's tests run its executables under wine64, each test in a prefix of its own
# under this folder (the single-instance mutex and the windows are per wineserver).
if(WIN32)
  set(NUDGELET_E2E_WINE_DIR ${CMAKE_BINARY_DIR}/e2e-wine)
endif()
file(GLOB NUDGELET_E2E_PARTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.e2e.cmake)
foreach(part ${NUDGELET_E2E_PARTS})
  include(${part})
endforeach()
