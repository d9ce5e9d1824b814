# The programs as processes, driven by Python's unittest against the built binaries.
foreach(suite test_server test_tavrel test_state_file test_faults test_soak)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/e2e/${suite}.py)
    add_test(NAME e2e_${suite}
             COMMAND /usr/bin/python3 -m unittest -v ${suite}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
    set_tests_properties(e2e_${suite} PROPERTIES
      LABELS "e2e"
      TIMEOUT 300
      ENVIRONMENT "ORVANE_BINARY_DIR=${PROJECT_BINARY_DIR};ORVANE_SANITIZE=${ORVANE_SANITIZE};PYTHONDONTWRITEBYTECODE=1;${ORVANE_TEST_ENVIRONMENT}")
  endif()
endforeach()
