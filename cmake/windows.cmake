# Windows (MinGW-w64 cross build): link options, definitions and the run-time DLLs
# copied beside the executables.
# Included from the top CMakeLists after static_deps.cmake; a no-op elsewhere.
if(NOT WIN32)
  return()
endif()

# One self-contained executable: libstdc++, libgcc and winpthread linked in, so the
# package needs no MinGW DLLs. UTF-8 paths and texts are converted at the OS boundary;
# wide-character entry points and Windows 10 APIs are assumed throughout.
add_link_options(-static)
# Release programs without symbols: under Wine a 13 MB unstripped server.exe took 83 ms to
# its ready line, stripped 56 ms (a bind-and-print program: 27 ms).
add_link_options($<$<CONFIG:Release>:-s>)
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

# Winsock 2 for every user of Boost.Asio's headers (Beast); the platform area links the
# rest of the system libraries it calls (BCrypt, the shell, ...).
link_libraries(ws2_32 mswsock)

# ICU is a static archive here: its headers must not declare dllimport.
if(TARGET ICU::uc)
  set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION)
endif()

# DLLs the back end opens on first use, copied beside server.exe and text-toolkit.exe.
set(APP_WINDOWS_RUNTIME_DLLS "")
foreach(dll libcurl.dll libzip.dll)
  if(EXISTS ${APP_WINDOWS_DEPS}/bin/${dll})
    list(APPEND APP_WINDOWS_RUNTIME_DLLS ${APP_WINDOWS_DEPS}/bin/${dll})
  else()
    message(WARNING "${dll} not found in APP_WINDOWS_DEPS (${APP_WINDOWS_DEPS})")
  endif()
endforeach()
set(_ort_dll ${CMAKE_SOURCE_DIR}/third_party/onnxruntime/onnxruntime.dll)
if(EXISTS ${_ort_dll})
  list(APPEND APP_WINDOWS_RUNTIME_DLLS ${_ort_dll})
endif()
foreach(dll IN LISTS APP_WINDOWS_RUNTIME_DLLS)
  get_filename_component(_name ${dll} NAME)
  configure_file(${dll} ${CMAKE_BINARY_DIR}/${_name} COPYONLY)
endforeach()
