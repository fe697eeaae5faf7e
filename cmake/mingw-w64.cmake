# Cross-compiling for 64-bit Windows with Debian's mingw-w64 toolchain (the posix thread
# model: std::thread and std::mutex need it). scripts/windows passes this file together with
# BRISVANE_WINDOWS_PREFIX set to its library cache.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRISVANE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRISVANE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRISVANE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${BRISVANE_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${BRISVANE_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${BRISVANE_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# Headers, libraries and pkg-config files come from the toolchain's own root and the library
# cache (BRISVANE_WINDOWS_PREFIX, set by scripts/windows) only, never from the build
# machine's /usr: Linux headers and libraries would be picked up otherwise.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRISVANE_WINDOWS_PREFIX)
if(BRISVANE_WINDOWS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${BRISVANE_WINDOWS_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${BRISVANE_WINDOWS_PREFIX})
  set(ENV{PKG_CONFIG_LIBDIR} ${BRISVANE_WINDOWS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${BRISVANE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: the C and C++ runtimes and winpthreads linked in, so only
# the Firebird client DLL has to be found at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
# Windows 7 and newer APIs (virtual-terminal mode needs 10, checked at run time).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")

# Test programs run under Wine on the build machine.
find_program(BRISVANE_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(BRISVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRISVANE_WINE})
endif()
