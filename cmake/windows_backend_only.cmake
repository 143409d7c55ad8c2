# The Windows cross build of the support code, the platform layer and the Windows backend's tests.

find_package(Threads REQUIRED)

# Header-only libraries come from the build machine's Debian packages; expose just their folders
# (never the whole of /usr/include, whose C library headers would clash with mingw's).
set(hdr ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${hdr})
foreach(lib fmt nlohmann qrcodegen)
  if(EXISTS /usr/include/${lib} AND NOT EXISTS ${hdr}/${lib})
    file(CREATE_LINK /usr/include/${lib} ${hdr}/${lib} SYMBOLIC)
  endif()
endforeach()
add_library(host_headers INTERFACE)
target_include_directories(host_headers SYSTEM INTERFACE ${hdr})
target_compile_definitions(host_headers INTERFACE FMT_HEADER_ONLY)

file(GLOB os_sources CONFIGURE_DEPENDS src/platform/win32/os_*.cpp)
nudgelet_library(nudgelet_support_error SOURCES src/support/error.cpp)
nudgelet_library(nudgelet_support_text SOURCES src/support/text.cpp)
nudgelet_library(nudgelet_platform_os SOURCES ${os_sources} DEPS nudgelet_support_error nudgelet_support_text PRIVATE_DEPS bcrypt)
nudgelet_library(nudgelet_support_clock SOURCES src/support/clock.cpp)
nudgelet_library(nudgelet_support_ids SOURCES src/support/ids.cpp DEPS nudgelet_support_error PRIVATE_DEPS nudgelet_platform_os)
file(GLOB json_sources CONFIGURE_DEPENDS src/support/json*.cpp)
nudgelet_library(nudgelet_support_json SOURCES ${json_sources} DEPS nudgelet_support_text host_headers)
nudgelet_library(nudgelet_support_log SOURCES src/support/log.cpp DEPS nudgelet_support_error host_headers Threads::Threads)
add_library(nudgelet_support INTERFACE)
target_link_libraries(nudgelet_support INTERFACE nudgelet_support_error nudgelet_support_text nudgelet_support_clock
  nudgelet_support_ids nudgelet_support_json nudgelet_support_log)

file(GLOB platform_sources CONFIGURE_DEPENDS src/platform/*.cpp)
nudgelet_library(nudgelet_platform SOURCES ${platform_sources} DEPS nudgelet_support nudgelet_platform_os)
file(GLOB backend_sources CONFIGURE_DEPENDS src/platform/win32/*.cpp)
list(FILTER backend_sources EXCLUDE REGEX ".*/os_[^/]*\\.cpp$")
nudgelet_library(nudgelet_platform_backend SOURCES ${backend_sources} DEPS nudgelet_platform
  PRIVATE_DEPS advapi32 user32 gdi32 shell32 ole32 windowscodecs iphlpapi ws2_32 dwmapi uuid)

if(NUDGELET_BUILD_TESTS)
  enable_testing()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  file(GLOB win_tests CONFIGURE_DEPENDS tests/windows/*_test.cpp)
  if(win_tests)
    add_executable(nudgelet_windows_tests ${win_tests})
    # The LAN address rules need only the platform layer: tested here on the real adapter list.
    target_sources(nudgelet_windows_tests PRIVATE src/api/network.cpp)
    target_include_directories(nudgelet_windows_tests PRIVATE src tests)
    target_link_libraries(nudgelet_windows_tests PRIVATE nudgelet_platform_backend gtest gmock gtest_main)
    nudgelet_warnings(nudgelet_windows_tests)
    add_test(NAME nudgelet_windows_tests COMMAND nudgelet_windows_tests)
  endif()
endif()
