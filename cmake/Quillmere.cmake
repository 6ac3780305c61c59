# Run-time options of the sanitizers for every test: the project's
# suppression files (tools/sanitizers/), for reports inside libraries that
# are not built with the sanitizer; the whole stack of an undefined-behaviour
# report.
set(QM_SANITIZER_TEST_ENV "")
set(QM_SANITIZER_SUPPRESSIONS ${CMAKE_SOURCE_DIR}/tools/sanitizers)
if(QM_SANITIZE MATCHES "address")
  list(APPEND QM_SANITIZER_TEST_ENV
       "LSAN_OPTIONS=suppressions=${QM_SANITIZER_SUPPRESSIONS}/lsan.supp:print_suppressions=0")
endif()
if(QM_SANITIZE MATCHES "thread")
  list(APPEND QM_SANITIZER_TEST_ENV
       "TSAN_OPTIONS=suppressions=${QM_SANITIZER_SUPPRESSIONS}/tsan.supp:print_suppressions=0")
endif()
if(QM_SANITIZE MATCHES "undefined")
  list(APPEND QM_SANITIZER_TEST_ENV "UBSAN_OPTIONS=print_stacktrace=1")
endif()

# qm_add_gtest(<name> LABEL <label> SOURCES <src...> [LIBS <lib...>]
#              [WHOLE] [TIMEOUT <s>] [ENV <VAR=value...>])
#
# Builds a GoogleTest binary into ${QM_TEST_BIN_DIR} and registers it with
# CTest under the component label. By default each test case runs in its own
# process (one crash fails one test); WHOLE registers the binary as a single
# CTest test, for suites that share an expensive fixture.
function(qm_add_gtest name)
  cmake_parse_arguments(T "WHOLE" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "qm_add_gtest(${name}): LABEL is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(env ${QM_SANITIZER_TEST_ENV} ${T_ENV})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QM_TEST_BIN_DIR})
  if(T_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT})
    if(env)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
    endif()
  else()
    gtest_discover_tests(${name}
      TEST_PREFIX "${name}."
      TEST_LIST ${name}_TESTS
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 30
      PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT})
    # The environment is set once the tests are known: a list given through
    # gtest_discover_tests' PROPERTIES keeps only its first entry.
    if(env)
      set(env_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake)
      file(WRITE ${env_script}
           "foreach(test IN LISTS ${name}_TESTS)\n"
           "  set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT [==[${env}]==])\n"
           "endforeach()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_script})
    endif()
  endif()
endfunction()
