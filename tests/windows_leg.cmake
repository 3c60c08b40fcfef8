# The Windows leg: the process-level tests again, run by these Linux test executables
# against server.exe and text-toolkit.exe of a Windows build (APP_TEST_WINDOWS_BUILD, a
# folder) under Wine. Each entry is one CTest test labelled "windows": ctest -L windows.
find_program(APP_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(APP_WINE NAMES wine64)
if(NOT APP_WINE)
  message(FATAL_ERROR "APP_TEST_WINDOWS_BUILD is set but wine64 was not found (tools/setup.sh installs it)")
endif()
get_filename_component(APP_WINE_DIR ${APP_WINE} DIRECTORY)
find_program(APP_WINESERVER NAMES wineserver wineserver64 PATHS ${APP_WINE_DIR} NO_DEFAULT_PATH)
set(_wine_prefix ${CMAKE_BINARY_DIR}/wine-prefix)
set(_wine_env "WINEPREFIX=${_wine_prefix};WINEDEBUG=-all")

# A Wine prefix of the build's own, and one Wine session for the whole run: a persistent
# wineserver and the session's services, started here with no standard streams. A test's
# first Wine program would otherwise start them, and they would keep that test's output
# pipes open (its reads would never end) and cost every later start seconds. A session an
# interrupted run left behind is ended first (wineserver -p refuses to start beside it).
add_test(NAME windows.wine_session
  COMMAND sh -c "exec </dev/null >/dev/null 2>&1; mkdir -p '${_wine_prefix}' && { '${APP_WINESERVER}' -k; '${APP_WINESERVER}' -w; '${APP_WINESERVER}' -p; } && '${APP_WINE}' wineboot --init")
set_tests_properties(windows.wine_session PROPERTIES LABELS windows FIXTURES_SETUP wine_session
  ENVIRONMENT "${_wine_env}" TIMEOUT 300)
add_test(NAME windows.wine_session_end COMMAND ${APP_WINESERVER} -k)
set_tests_properties(windows.wine_session_end PROPERTIES LABELS windows
  FIXTURES_CLEANUP wine_session ENVIRONMENT "${_wine_env}" TIMEOUT 60)

# app_windows_test(<name> <test executable target> <gtest filter>)
function(app_windows_test name target filter)
  add_test(NAME windows.${name} COMMAND $<TARGET_FILE:${target}> --gtest_filter=${filter})
  # Every start goes through Wine: on a busy machine a set takes minutes.
  set_tests_properties(windows.${name} PROPERTIES LABELS windows FIXTURES_REQUIRED wine_session
    TIMEOUT 600 ENVIRONMENT
    "${_wine_env};APP_TEST_WINDOWS_BUILD=${APP_TEST_WINDOWS_BUILD};APP_WINE=${APP_WINE}")
endfunction()

# Start, ready line, health, a port in use, the stop, the Origin and Host rules. Not the
# expansion of ~: Wine keeps HOME from Windows programs and sets USERPROFILE itself, so a
# test cannot point ~ at a folder of its own (test_platform checks home_dir under Wine).
app_windows_test(startup test_server
  "Startup.*:Frame.*:SelftestImport.*-Startup.DataDirectoryIsCreatedAndTildeExpanded")
# The stop by Ctrl-C is not among them: the tests send SIGINT, which Wine does not turn into
# a console control event. Nor is the read-only settings folder: that case starts the
# server through a shell, and as root no access list stops a write. Nor a settings file that
# is a Unix named pipe, which Windows has no counterpart of.
app_windows_test(config_repair test_server
  "ConfigRepair.*-ConfigRepair.ReadOnlySettingsFolderSaysTheBackupFailed:ConfigRepair.FifoOrHugeSettingsFilesNeitherHangNorGrowTheStart")
# Settings, the output folder with a Chinese path across a restart, the cache.
# Opening a folder in Explorer is left out: under Wine it starts Wine's own file manager,
# which never ends, and the tests' stand-in file manager exists only on Linux.
app_windows_test(settings test_server
  "OutputDirRoute.*:CacheRoutes.*:AccountRoutes.*-CacheRoutes.StatsClearAndOpenThroughTheProcess:CacheRoutes.OpenDirWithoutAFileManagerAnswers500")
# A generation through the fake gateway over TLS.
app_windows_test(generate test_server "GenerateProcess*")
# Batch-edit scan and apply on rendered cards.
app_windows_test(batch_edit test_server "BatchEditRoutes.*:BatchEditApplyRoutes.*:BatchEditWindowsParity.*")
# The bridge: the plug-in's transport over WebSocket and polling.
app_windows_test(bridge test_bridge "BridgeProcess*")
# The cutout on onnxruntime.dll with a small model.
app_windows_test(cutout test_batch_cutout
  "RoutesProcessTest.*-RoutesProcessTest.OpenDirCreatesAndShowsTheModelFolder")
# The template store.
app_windows_test(templates test_psd_template "TemplateRoutes.*")
# Chinese folder and file names end to end: batch edit, scripts, templates, spreadsheets.
app_windows_test(chinese_folders test_server "ChineseFolders.*")
# The text-toolkit CLI. Not the special-files case: FIFOs and devices are Unix files, and
# the case starts the program through sh.
app_windows_test(text_toolkit_cli test_text_toolkit
  "TextToolkitCli.*:TextToolkitSelftest.*-TextToolkitCli.SpecialFilesAreRefusedAtOnceForEveryInputKind")

# The unit tests the Windows build holds (tools/build_windows.sh with
# APP_WINDOWS_UNIT_TESTS=1: the areas of its APP_TEST_AREAS), each run whole under Wine.
# The image cases checked against the Python imaging reference are left out: the reference
# is a Linux program, which a Windows test cannot start and wait for under Wine.
set(_windows_unit_filter_image "--gtest_filter=-*MatchReference*:*MatchesReference*:Codec.DecodesEveryVariantTheReferenceWrites:Codec.LevelZeroPngOnSeveralThreadsReadsBackExactly:Codec.DeclaredSizesOverTheCapAreRefusedBeforeDecoding:Codec.TruncatedFilesOfEveryFormatAreRefused")
load_cache(${APP_TEST_WINDOWS_BUILD} READ_WITH_PREFIX _windows_ APP_BUILD_TESTS APP_TEST_AREAS)
if(_windows_APP_BUILD_TESTS)
  foreach(area IN LISTS _windows_APP_TEST_AREAS)
    add_test(NAME windows.unit_${area}
      COMMAND ${APP_WINE} ${APP_TEST_WINDOWS_BUILD}/tests/app/${area}/test_${area}.exe
              ${_windows_unit_filter_${area}})
    set_tests_properties(windows.unit_${area} PROPERTIES LABELS windows
      FIXTURES_REQUIRED wine_session TIMEOUT 600 ENVIRONMENT "${_wine_env}")
  endforeach()
else()
  message(STATUS "The Windows build at ${APP_TEST_WINDOWS_BUILD} has no unit tests "
                 "(APP_WINDOWS_UNIT_TESTS=1 tools/build_windows.sh builds them)")
endif()
