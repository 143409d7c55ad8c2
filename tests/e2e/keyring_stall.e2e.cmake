# The real companion on a private session bus whose Secret Service never answers, on a desktop of
# its own (Xvfb, trayer): start-up, a hand edit and "Rotate Pairing Token" each wait for the
# keyring once, and the phones' requests never wait for it.
if(NUDGELET_PYTHON3 AND NUDGELET_DESKTOP AND NOT WIN32)
  nudgelet_e2e_test(e2e.keyring_stall keyring_stall_e2e.py $<TARGET_FILE:nudgelet-companion>
                    PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
endif()
