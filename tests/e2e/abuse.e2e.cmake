# Hostile clients against the e2e server (built by service.e2e.cmake): token guessing, HTTP/1.1
# framing tricks and header floods, HTTP/2 floods, HTTP/2 idle and stream limits, slow clients.
# One test per scenario, each well under 30 s. Linux only: they measure the server process through /proc.
if(NUDGELET_PYTHON3 AND NOT WIN32)
  foreach(scenario lockout http1 http2 http2_timing slow)
    nudgelet_e2e_test(e2e.abuse.${scenario} abuse_e2e.py $<TARGET_FILE:nudgelet_fake_platform_server> ${scenario}
                      PROPERTIES TIMEOUT 60)
  endforeach()
endif()
