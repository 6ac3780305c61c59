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
  cmake_parse_arguments(T "WHOLE" "TIMEOUT" "LABEL;SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "qm_add_gtest(${name}): LABEL is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Logs and state of every test go below the build tree, never into the
  # user's own folders; a test's ENV may name others.
  set(test_home ${CMAKE_BINARY_DIR}/test-home)
  set(env ${QM_SANITIZER_TEST_ENV} LOCALAPPDATA=${test_home}/local XDG_STATE_HOME=${test_home}/state ${T_ENV})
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
    # The environment and the labels are set once the tests are known: a
    # list given through gtest_discover_tests' PROPERTIES keeps only its
    # first entry.
    set(env_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake)
    file(WRITE ${env_script}
         "foreach(test IN LISTS ${name}_TESTS)\n"
         "  set_tests_properties(\"\${test}\" PROPERTIES LABELS [==[${T_LABEL}]==])\n")
    if(env)
      file(APPEND ${env_script}
           "  set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT [==[${env}]==])\n")
    endif()
    file(APPEND ${env_script} "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_script})
  endif()
endfunction()

# qm_public_headers(<target> [PREFIX <dir> | NO_PREFIX] <header...>)
#
# Makes the named headers (paths relative to the current source folder) the
# whole public surface of <target>: each gets a symbolic link
# ${CMAKE_BINARY_DIR}/include/<target>/<prefix>/<header>, and that folder is
# the target's PUBLIC include directory (INTERFACE for a header-only target),
# so a component that links the target sees those headers and nothing else of
# it. Links rather than copies: an edit is seen at once, and a header reached
# by two paths is still one file. PREFIX defaults to the component folder's
# name, keeping includes as "<component>/<header>"; NO_PREFIX keeps bare
# "<header>" includes.
#
# The target's own sources keep their include form through a PRIVATE include
# of the whole source folder under the same prefix; qm_private_headers gives
# that view to the component's tests.
function(qm_public_headers target)
  cmake_parse_arguments(H "NO_PREFIX" "PREFIX" "" ${ARGN})
  if(H_NO_PREFIX)
    set(H_PREFIX "")
  elseif(NOT H_PREFIX)
    get_filename_component(H_PREFIX ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  set(public_root ${CMAKE_BINARY_DIR}/include/${target})
  set(private_root ${CMAKE_BINARY_DIR}/include-private/${target})
  file(REMOVE_RECURSE ${public_root} ${private_root})
  set(dest ${public_root})
  if(H_PREFIX)
    set(dest ${public_root}/${H_PREFIX})
  endif()
  foreach(header IN LISTS H_UNPARSED_ARGUMENTS)
    set(src ${CMAKE_CURRENT_SOURCE_DIR}/${header})
    if(NOT EXISTS ${src})
      message(FATAL_ERROR "qm_public_headers(${target}): ${src} does not exist")
    endif()
    get_filename_component(dir ${dest}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${src} ${dest}/${header} SYMBOLIC)
  endforeach()
  file(MAKE_DIRECTORY ${public_root})
  if(H_PREFIX)
    get_filename_component(dir ${private_root}/${H_PREFIX} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${private_root}/${H_PREFIX} SYMBOLIC)
  else()
    set(private_root ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${public_root})
  else()
    target_include_directories(${target} PRIVATE ${private_root} PUBLIC ${public_root})
  endif()
  set_property(TARGET ${target} PROPERTY QM_PRIVATE_INCLUDE_DIR ${private_root})
endfunction()

# qm_private_headers(<target> <component-target...>): lets <target> (a test of
# the component) include the components' internal headers as their own
# sources do.
function(qm_private_headers target)
  foreach(component IN LISTS ARGN)
    get_target_property(dir ${component} QM_PRIVATE_INCLUDE_DIR)
    if(NOT dir)
      message(FATAL_ERROR "qm_private_headers(${target}): ${component} has no qm_public_headers")
    endif()
    target_include_directories(${target} PRIVATE ${dir})
  endforeach()
endfunction()
