# Run by CTest when it starts (a TEST_INCLUDE_FILES entry that
# zolv_python_suites writes, tests/CMakeLists.txt): adds one test a unittest
# class of the *_test.py files of ZOLV_PY_DIR, as pysuites.py lists them,
# named ZOLV_PY_PREFIX.<class>, run in ZOLV_PY_WORKDIR with the properties
# ZOLV_PY_PROPERTIES. A file gets --key=value for each key of its CONFIG
# that ZOLV_PY_VALUES (key=value entries) gives. When the listing fails, the
# one test ZOLV_PY_PREFIX.discovery runs it again and fails with its message.
execute_process(COMMAND ${ZOLV_PY_PYTHON} ${ZOLV_PY_LISTER} ${ZOLV_PY_DIR}
  OUTPUT_VARIABLE zolv_py_listing RESULT_VARIABLE zolv_py_status ERROR_QUIET)
if(NOT zolv_py_status EQUAL 0)
  add_test(${ZOLV_PY_PREFIX}.discovery ${ZOLV_PY_PYTHON} ${ZOLV_PY_LISTER} ${ZOLV_PY_DIR})
  return()
endif()
set(zolv_py_keys "")
foreach(zolv_py_entry ${ZOLV_PY_VALUES})
  string(FIND "${zolv_py_entry}" "=" zolv_py_at)
  string(SUBSTRING "${zolv_py_entry}" 0 ${zolv_py_at} zolv_py_key)
  math(EXPR zolv_py_at "${zolv_py_at} + 1")
  string(SUBSTRING "${zolv_py_entry}" ${zolv_py_at} -1 zolv_py_value_${zolv_py_key})
  list(APPEND zolv_py_keys ${zolv_py_key})
endforeach()
string(REPLACE "\n" ";" zolv_py_lines "${zolv_py_listing}")
foreach(zolv_py_line ${zolv_py_lines})
  string(REPLACE "\t" ";" zolv_py_fields "${zolv_py_line}")
  list(POP_FRONT zolv_py_fields zolv_py_file zolv_py_class)
  set(zolv_py_args "")
  foreach(zolv_py_key ${zolv_py_fields})
    list(FIND zolv_py_keys ${zolv_py_key} zolv_py_at)  # (no IN_LIST: CTest sets no policies)
    if(zolv_py_at GREATER -1)
      list(APPEND zolv_py_args "--${zolv_py_key}=${zolv_py_value_${zolv_py_key}}")
    endif()
  endforeach()
  set(zolv_py_name ${ZOLV_PY_PREFIX}.${zolv_py_class})
  add_test(${zolv_py_name} ${ZOLV_PY_PYTHON} ${ZOLV_PY_DIR}/${zolv_py_file} ${zolv_py_args} -v ${zolv_py_class})
  set_tests_properties(${zolv_py_name} PROPERTIES WORKING_DIRECTORY ${ZOLV_PY_WORKDIR} ${ZOLV_PY_PROPERTIES})
endforeach()
foreach(zolv_py_key ${zolv_py_keys})
  unset(zolv_py_value_${zolv_py_key})
endforeach()
