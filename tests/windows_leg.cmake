# The Windows leg: the process-level tests again, run by these Linux test executables
# against server.exe and text-toolkit.exe of a Windows build (APP_TEST_WINDOWS_BUILD, a
# folder) under Wine. Each entry is one CTest test labelled "windows": ctest -L windows.
find_program(APP_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(APP_WINE NAMES wine64)
if(NOT APP_WINE)
  message(FATAL_ERROR "APP_TEST_WINDOWS_BUILD is set but wine64 was not found (tools/setup.sh installs it)")
endif()
get_filename_component(APP_WINE_DIR ${APP_WINE} DIRECTORY)
find_program(APP_WINESERVER NAMES wineserver64 wineserver PATHS ${APP_WINE_DIR} NO_DEFAULT_PATH)
set(_wine_prefix ${CMAKE_BINARY_DIR}/wine-prefix)
set(_wine_env "WINEPREFIX=${_wine_prefix};WINEDEBUG=-all")

# A Wine prefix of the build's own, made once before the first Windows test (the first
# start takes seconds; parallel tests must not race to make it).
add_test(NAME windows.wine_prefix
  COMMAND sh -c "'${APP_WINE}' wineboot --init && '${APP_WINESERVER}' -w")
set_tests_properties(windows.wine_prefix PROPERTIES LABELS windows FIXTURES_SETUP wine_prefix
  ENVIRONMENT "${_wine_env}" TIMEOUT 120)

# app_windows_test(<name> <test executable target> <gtest filter>)
function(app_windows_test name target filter)
  add_test(NAME windows.${name} COMMAND $<TARGET_FILE:${target}> --gtest_filter=${filter})
  set_tests_properties(windows.${name} PROPERTIES LABELS windows FIXTURES_REQUIRED wine_prefix
    TIMEOUT 600 ENVIRONMENT
    "${_wine_env};APP_TEST_WINDOWS_BUILD=${APP_TEST_WINDOWS_BUILD};APP_WINE=${APP_WINE}")
endfunction()

# Start, ready line, health, a port in use, the stop, the Origin and Host rules.
app_windows_test(startup test_server "Startup.*:Frame.*:SelftestImport.*")
app_windows_test(shutdown test_server "Shutdown.*")
app_windows_test(config_repair test_server "ConfigRepair.*")
# Settings, the output folder with a Chinese path across a restart, the cache.
app_windows_test(settings test_server "OutputDirRoute.*:CacheRoutes.*:AccountRoutes.*")
# A generation through the fake gateway over TLS.
app_windows_test(generate test_server "GenerateProcess*")
# Batch-edit scan and apply on rendered cards.
app_windows_test(batch_edit test_server "BatchEditRoutes.*:BatchEditApplyRoutes.*")
# The bridge: the plug-in's transport over WebSocket and polling.
app_windows_test(bridge test_bridge "BridgeProcess*")
# The cutout on onnxruntime.dll with a small model.
app_windows_test(cutout test_batch_cutout "RoutesProcessTest.*")
# The template store.
app_windows_test(templates test_psd_template "TemplateRoutes.*")
# The text-toolkit CLI.
app_windows_test(text_toolkit_cli test_text_toolkit "TextToolkitCli.*:TextToolkitSelftest.*")
