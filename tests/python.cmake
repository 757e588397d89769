# SPDX-License-Identifier: MIT
#
# The Python binding under the standard unittest runner: its own tests
# (tests/python) and the example that tests the sample driver from Python
# (examples/python).  The module loads the library of this build.  Not in
# sanitizer builds: python3 itself carries no sanitizer runtime to load the
# instrumented library into.
find_program(QX_PYTHON3 python3)
if(QX_PYTHON3 AND TARGET zelhealth_driver AND NOT QX_SANITIZED)
  set(QX_PYTHON_ENV
    QXTVOINTRFC_LIBRARY=$<TARGET_FILE:qxtvointrfc64>
    PYTHONPATH=${PROJECT_SOURCE_DIR}/python
    PYTHONDONTWRITEBYTECODE=1
    ZELHEALTH_DRIVER=$<TARGET_FILE:zelhealth_driver>)
  foreach(suite binding:${CMAKE_CURRENT_SOURCE_DIR}/python sample_driver:${PROJECT_SOURCE_DIR}/examples/python)
    string(REPLACE ":" ";" parts ${suite})
    list(GET parts 0 name)
    list(GET parts 1 dir)
    add_test(NAME python.${name}
      COMMAND ${QX_TEST_LAUNCHER} ${CMAKE_COMMAND} -E env ${QX_PYTHON_ENV}
              ${QX_PYTHON3} -m unittest discover -s ${dir} -p "test_*.py" -v)
    set_tests_properties(python.${name} PROPERTIES LABELS "python" TIMEOUT 120)
  endforeach()
elseif(NOT QX_PYTHON3)
  message(STATUS "python3 not found: the Python binding's tests are left out")
endif()
