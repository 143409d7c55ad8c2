# Black-box tests against real peers (curl, openssl, python3). Each area keeps its own part
# beside this file as <area>.e2e.cmake.
file(GLOB NUDGELET_E2E_PARTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.e2e.cmake)
foreach(part ${NUDGELET_E2E_PARTS})
  include(${part})
endforeach()
