# Shared compile settings and the helpers that every package's CMakeLists uses.

add_library(orvane_options INTERFACE)
target_include_directories(orvane_options INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
target_compile_options(orvane_options INTERFACE -Wall -Wextra -Wpedantic -Werror
  -Wno-error=deprecated-declarations)
target_compile_definitions(orvane_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)
target_link_libraries(orvane_options INTERFACE Threads::Threads)

if(ORVANE_SANITIZE)
  add_compile_options(-fsanitize=${ORVANE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ORVANE_SANITIZE})
endif()

# The environment every test runs with: under ThreadSanitizer, the suppressions for the
# libraries that were not built with it.
set(ORVANE_TEST_ENVIRONMENT "")
if(ORVANE_SANITIZE MATCHES "thread")
  set(ORVANE_TEST_ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan-suppressions.txt")
endif()

# orvane_library(NAME SOURCES ... DEPS ...): one library per package.
function(orvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC orvane_options ${ARG_DEPS})
endfunction()

# orvane_test(NAME SOURCES ... DEPS ... [CONCURRENT]): a GoogleTest binary registered with CTest.
# CONCURRENT marks the tests that also run under ThreadSanitizer.
function(orvane_test name)
  if(NOT ORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "CONCURRENT" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE orvane_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # One label per test: a list would be split into separate properties by gtest_discover_tests.
  set(labels unit)
  if(ARG_CONCURRENT)
    set(labels concurrent)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(properties LABELS ${labels} TIMEOUT ${ARG_TIMEOUT})
  if(ORVANE_TEST_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${ORVANE_TEST_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
endfunction()
include(GoogleTest)
