# A flood of idle connections, from one address and then from many, against the real companion
# under a descriptor limit of 1024 on a desktop of its own (Xvfb, trayer): the other phones are
# served, the descriptors stay below the limit, a configuration edit and a desktop approval go
# through meanwhile. Linux only: it counts the companion's descriptors through /proc. Alone, as a
# flood that shares the processor with the desktop tests would slow their X servers past their bounds.
if(NUDGELET_PYTHON3 AND NUDGELET_DESKTOP AND NOT WIN32)
  nudgelet_e2e_test(e2e.flood flood_e2e.py $<TARGET_FILE:nudgelet-companion>
                    PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
endif()
