# Writes one add_test() per test case of the core test program, as it lists
# them with --list, into the file ctest includes for this directory.
#   cmake -D PROGRAM=<velmora_core_tests> -D OUTPUT=<file.cmake> -P register_test_cases.cmake
execute_process(COMMAND "${PROGRAM}" --list
  OUTPUT_VARIABLE names RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --list failed: ${status}")
endif()
string(REPLACE "\n" ";" names "${names}")
set(content "")
foreach(name IN LISTS names)
  if(name)
    string(APPEND content "add_test(core.${name} \"${PROGRAM}\" --case ${name})\n")
    # A case whose reference is not installed says so and counts as skipped.
    string(APPEND content
      "set_tests_properties(core.${name} PROPERTIES SKIP_REGULAR_EXPRESSION \"SKIPPED \")\n")
  endif()
endforeach()
file(WRITE "${OUTPUT}" "${content}")
