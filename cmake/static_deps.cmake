# Static system libraries. Every shared library costs each start of build/server its
# mapping, symbol look-ups, relocations and constructors, and the back end must be ready
# at once. With APP_STATIC_DEPS (the default) the image codecs, FreeType, ICU, zlib,
# OpenSSL's libcrypto and the C++ runtime are linked from Debian's .a files, so the
# program needs only the C library at start. libcurl is not among them: it is opened on
# first use (src/app/providers/detail/curl_library.h).
#
# Included before the areas: it defines the imported targets that the areas' own
# find_package() and pkg_check_modules() calls would create (PNG::PNG, TIFF::TIFF, ...);
# those calls keep a target that exists. A library without its .a file stays shared.

option(APP_STATIC_DEPS "Link the codecs, FreeType, ICU, libcrypto and the C++ runtime statically" ON)
if(NOT APP_STATIC_DEPS)
  return()
endif()

find_package(PkgConfig REQUIRED)
# Sanitizer builds (fuzzers) keep the shared C++ runtime the sanitizer runtimes expect.
if(NOT APP_BUILD_FUZZERS)
  add_link_options(-static-libstdc++ -static-libgcc)
endif()

# Libraries that always come from the C library (glibc has merged them; MinGW's are
# its own import libraries).
set(_app_system_libs m pthread dl rt c)
if(WIN32)
  list(APPEND _app_system_libs ws2_32 advapi32 user32 kernel32 bcrypt crypt32)
endif()

# _app_static_archive(<name> <out>): <out> is the imported target app_static::<name>
# for lib<name>.a, or the plain <name> for a system library, or empty when there is no
# .a file.
function(_app_static_archive name out)
  if(name IN_LIST _app_system_libs)
    set(${out} ${name} PARENT_SCOPE)
    return()
  endif()
  if(NOT TARGET app_static::${name})
    find_library(APP_STATIC_LIB_${name} NAMES lib${name}.a)
    if(NOT APP_STATIC_LIB_${name})
      set(${out} "" PARENT_SCOPE)
      return()
    endif()
    add_library(app_static::${name} STATIC IMPORTED)
    set_target_properties(app_static::${name} PROPERTIES IMPORTED_LOCATION
                          ${APP_STATIC_LIB_${name}})
  endif()
  set(${out} app_static::${name} PARENT_SCOPE)
endfunction()

# _app_static_chain(<out> <name>...): the archives of <name>... (pkg-config's static
# order: each library before the ones it needs). Each archive is made to depend on the
# ones after it, so CMake keeps that order on every link line. <out> is empty when one
# of them has no .a file.
function(_app_static_chain out)
  set(names ${ARGN})
  list(REMOVE_DUPLICATES names)
  set(targets "")
  foreach(name IN LISTS names)
    _app_static_archive(${name} t)
    if(NOT t)
      message(STATUS "APP_STATIC_DEPS: no lib${name}.a, its users link the shared library")
      set(${out} "" PARENT_SCOPE)
      return()
    endif()
    list(APPEND targets ${t})
  endforeach()
  set(rest ${targets})
  foreach(t IN LISTS targets)
    list(POP_FRONT rest)
    if(TARGET ${t} AND rest)
      set_property(TARGET ${t} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${rest})
    endif()
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# app_static_import(<target> MODULES <pkg-config module>... | LIBRARIES <name>...):
# defines the INTERFACE IMPORTED target <target> linking the static archives of the
# modules (with their private dependencies) or of the named libraries.
function(app_static_import target)
  cmake_parse_arguments(ARG "" "" "MODULES;LIBRARIES" ${ARGN})
  if(TARGET ${target})
    return()
  endif()
  set(includes "")
  set(names ${ARG_LIBRARIES})
  if(ARG_MODULES)
    string(MAKE_C_IDENTIFIER "${target}" id)
    pkg_check_modules(_APP_STATIC_${id} QUIET ${ARG_MODULES})
    if(NOT _APP_STATIC_${id}_FOUND)
      return()
    endif()
    set(names ${_APP_STATIC_${id}_STATIC_LIBRARIES})
    set(includes ${_APP_STATIC_${id}_STATIC_INCLUDE_DIRS})
  endif()
  _app_static_chain(archives ${names})
  if(NOT archives)
    return()
  endif()
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${archives}")
  if(includes)
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${includes}")
  endif()
endfunction()

app_static_import(ZLIB::ZLIB MODULES zlib)
app_static_import(PNG::PNG MODULES libpng16)
app_static_import(JPEG::JPEG MODULES libjpeg)
app_static_import(TIFF::TIFF MODULES libtiff-4)
app_static_import(GIF::GIF LIBRARIES gif)
app_static_import(PkgConfig::WEBP MODULES libwebp libwebpdemux)
app_static_import(Freetype::Freetype MODULES freetype2)
app_static_import(ICU::uc MODULES icu-uc)
app_static_import(OpenSSL::Crypto MODULES libcrypto)
app_static_import(OpenSSL::SSL MODULES libssl)
