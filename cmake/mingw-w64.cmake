# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX threads), static runtime.
# The libraries come from scripts/build-windows-deps, in NUDGELET_WINDOWS_DEPS.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

get_filename_component(nudgelet_default_deps "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps/prefix" ABSOLUTE)
set(NUDGELET_WINDOWS_DEPS "${nudgelet_default_deps}" CACHE PATH
    "Prefix of the cross-built libraries (scripts/build-windows-deps)")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${NUDGELET_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config sees the cross-built libraries only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${NUDGELET_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(OPENSSL_ROOT_DIR "${NUDGELET_WINDOWS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS TRUE)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
