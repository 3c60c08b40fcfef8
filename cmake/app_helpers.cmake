# app_add_library(<area> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Creates the static library app_<area>; headers are included as "app/<area>/<file>.h".
function(app_add_library area)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(app_${area} STATIC ${ARG_SOURCES})
  target_include_directories(app_${area} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(app_${area} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  app_record_layer(app_${area})
endfunction()

# app_add_test(<area> SOURCES ... [DEPS ...])
# One GoogleTest executable per area, named test_<area>; each case is its own CTest test.
function(app_add_test area)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(test_${area} ${ARG_SOURCES})
  target_include_directories(test_${area} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${area} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${area} PRIVATE
    APP_SOURCE_DIR="${CMAKE_SOURCE_DIR}" APP_BINARY_DIR="${CMAKE_BINARY_DIR}")
  include(GoogleTest)
  gtest_discover_tests(test_${area} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 300)
endfunction()
