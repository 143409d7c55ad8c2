# The network service with real clients: a small server executable over the real API and the
# scripted platform (also the benchmarks' server, see bench/), driven by a python3 script that
# runs curl, openssl s_client and h2. The Windows build of the server runs under wine64, in a
# prefix of its own under e2e-wine/.
add_executable(nudgelet_fake_platform_server ${CMAKE_CURRENT_LIST_DIR}/fake_platform_server.cpp)
target_link_libraries(nudgelet_fake_platform_server PRIVATE nudgelet_service nudgelet_fakes nudgelet_support
  $<TARGET_NAME_IF_EXISTS:nudgelet_jemalloc>)  # the companion's malloc, for the benchmark
target_include_directories(nudgelet_fake_platform_server PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
nudgelet_warnings(nudgelet_fake_platform_server)

if(WIN32)
  set(service_e2e_wine --wine ${NUDGELET_E2E_WINE_DIR}/service/prefix)
endif()
if(NUDGELET_PYTHON3)
  nudgelet_e2e_test(e2e.service service_e2e.py $<TARGET_FILE:nudgelet_fake_platform_server> ${service_e2e_wine}
                    PROPERTIES TIMEOUT 300)
endif()
