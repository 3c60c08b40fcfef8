# app_add_library(<area> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Creates the static library app_<area>; headers are included as "app/<area>/<file>.h".
function(app_add_library area)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(app_${area} STATIC ${ARG_SOURCES})
  target_include_directories(app_${area} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(app_${area} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  app_record_layer(app_${area})
endfunction()

# Areas whose whole suite runs in about a second, in-process: with the source guards they
# are the quick subset (ctest -L quick; ctest -LE quick runs the rest).
set(APP_QUICK_TEST_AREAS common image text_toolkit font_match glyph_bank layer_semantics pages
    cache brand_fonts error_classes gateway size_rules)

# app_add_test(<area> SOURCES ... [DEPS ...])
# One GoogleTest executable per area, named test_<area>; each case is its own CTest test.
function(app_add_test area)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(test_${area} ${ARG_SOURCES})
  target_include_directories(test_${area} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${area} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock test_main)
  target_compile_definitions(test_${area} PRIVATE
    APP_SOURCE_DIR="${CMAKE_SOURCE_DIR}" APP_BINARY_DIR="${CMAKE_BINARY_DIR}")
  include(GoogleTest)
  set(label "")
  if(area IN_LIST APP_QUICK_TEST_AREAS)
    set(label LABELS quick)
  endif()
  gtest_discover_tests(test_${area} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 300 ${label})
endfunction()
