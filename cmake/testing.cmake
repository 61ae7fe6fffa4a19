# Test registration. Every test goes through one of these two functions, so that each
# gets a timeout (a hang fails its test instead of stalling the run) and labels
# (`ctest -L cli` runs one kind).
set(QUINDRA_TEST_TIMEOUT 300 CACHE STRING "Seconds before a hanging test is failed")
include(GoogleTest)

# quindra_discover_tests(TARGET LABELS label... [PREFIX p] [TIMEOUT s])
# Registers every GoogleTest case of TARGET.
function(quindra_discover_tests target)
  cmake_parse_arguments(arg "" "PREFIX;TIMEOUT" "LABELS" ${ARGN})
  if(NOT arg_LABELS)
    message(FATAL_ERROR "quindra_discover_tests(${target}): LABELS is required")
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT ${QUINDRA_TEST_TIMEOUT})
  endif()
  # gtest_discover_tests passes PROPERTIES on through a script: a list needs its
  # separators escaped to arrive as one value.
  string(REPLACE ";" "\\;" labels "${arg_LABELS}")
  # NO_PRETTY_VALUES: with named parameters CMake would otherwise append the printed
  # parameter (raw bytes, pointers included) to the test name.
  gtest_discover_tests(${target} TEST_PREFIX "${arg_PREFIX}" DISCOVERY_TIMEOUT 60
                       NO_PRETTY_VALUES PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS "${labels}")
endfunction()

# quindra_add_test(NAME COMMAND arg... LABELS label... [TIMEOUT s] [ENVIRONMENT VAR=value...]
#                  [PROPERTIES p v...])
# ENVIRONMENT takes one VAR=value per argument (PROPERTIES cannot carry a list).
function(quindra_add_test name)
  cmake_parse_arguments(arg "" "TIMEOUT" "COMMAND;LABELS;ENVIRONMENT;PROPERTIES" ${ARGN})
  if(NOT arg_COMMAND OR NOT arg_LABELS)
    message(FATAL_ERROR "quindra_add_test(${name}): COMMAND and LABELS are required")
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT ${QUINDRA_TEST_TIMEOUT})
  endif()
  add_test(NAME ${name} COMMAND ${arg_COMMAND})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS "${arg_LABELS}"
                       ${arg_PROPERTIES})
  if(arg_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
  endif()
endfunction()
