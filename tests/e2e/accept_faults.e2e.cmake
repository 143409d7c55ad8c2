# Faults at the accept of the e2e server (built by service.e2e.cmake), injected by a library it
# is started with in LD_PRELOAD: an allocation that fails inside the event loop right after an
# accept, listening sockets shut down from outside, accepts short of descriptors. Linux only.
if(NUDGELET_PYTHON3 AND NOT WIN32)
  add_library(nudgelet_accept_faults MODULE ${CMAKE_CURRENT_LIST_DIR}/accept_faults_preload.cpp)
  target_link_libraries(nudgelet_accept_faults PRIVATE ${CMAKE_DL_LIBS})
  foreach(scenario alloc dead transient)
    nudgelet_e2e_test(e2e.accept_faults.${scenario} accept_faults_e2e.py
                      $<TARGET_FILE:nudgelet_fake_platform_server> $<TARGET_FILE:nudgelet_accept_faults> ${scenario}
                      NOT_SANITIZED "its preloaded library replaces accept and operator new, which the sanitizer runtime must be first to own"
                      PROPERTIES TIMEOUT 60)
  endforeach()
endif()
