# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX threads: std::thread,
# std::mutex). Libraries the build links come from the prefix of
# tools/build_windows_deps.sh, passed as APP_WINDOWS_DEPS (or the environment variable of
# the same name); zlib comes from Debian's libz-mingw-w64-dev in the compiler's own root.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(CMAKE_AR ${_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_mingw}-ranlib CACHE FILEPATH "")

if(NOT APP_WINDOWS_DEPS AND DEFINED ENV{APP_WINDOWS_DEPS})
  set(APP_WINDOWS_DEPS $ENV{APP_WINDOWS_DEPS})
endif()
set(APP_WINDOWS_DEPS "${APP_WINDOWS_DEPS}" CACHE PATH "Prefix of the cross-built libraries")
# try_compile() projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES APP_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw} ${APP_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the cross prefix only, never for the build machine's libraries.
if(APP_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${APP_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# Programs and tests run under Wine when CTest or a custom command runs them.
find_program(APP_WINE NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(APP_WINE AND NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${APP_WINE})
endif()
