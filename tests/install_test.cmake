# `cmake --install` into a folder that does not exist yet: it must hold the
# program alone, which, started from another working directory, saves its
# 設定.txt beside itself and reads its presets from there at the next start.
#
# Usage: cmake -DBUILD_DIR=<the build> -DWORK_DIR=<made anew> -P install_test.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
set(elsewhere "${WORK_DIR}/elsewhere")
file(MAKE_DIRECTORY "${elsewhere}")
file(WRITE "${WORK_DIR}/input" "q\n")

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
  RESULT_VARIABLE failed OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(failed)
  message(FATAL_ERROR "cmake --install failed:\n${log}")
endif()
file(GLOB_RECURSE installed LIST_DIRECTORIES true RELATIVE "${prefix}" "${prefix}/*")
if(NOT installed STREQUAL "hoiku-claim")
  message(FATAL_ERROR "the install put \"${installed}\" into ${prefix}, expected the program alone")
endif()

# run EXPECTED: starts the installed program in the other folder with q as
# its input; fails unless it ends with status 0 and its output holds EXPECTED.
function(run expected)
  execute_process(COMMAND "${prefix}/hoiku-claim" INPUT_FILE "${WORK_DIR}/input"
    WORKING_DIRECTORY "${elsewhere}" TIMEOUT 30
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the installed program ended with \"${status}\":\n${output}${errors}")
  endif()
  string(FIND "${output}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the installed program did not show \"${expected}\":\n${output}")
  endif()
endfunction()

# The first start makes the default preset and saves it beside the program,
# not in the working directory.
run(" 設定: 預かり保育（新2号） (日額:450 / 月額:11,300)")
set(settings "${prefix}/設定.txt")
if(NOT EXISTS "${settings}")
  message(FATAL_ERROR "the installed program saved no ${settings}")
endif()
file(READ "${settings}" saved)
if(NOT saved STREQUAL "# LAST_ACTIVE:預かり保育（新2号）\n預かり保育（新2号）,450,11300\n")
  message(FATAL_ERROR "${settings} holds:\n${saved}")
endif()
file(GLOB stray "${elsewhere}/*")
if(stray)
  message(FATAL_ERROR "the installed program left files in its working directory: ${stray}")
endif()

# The next start reads the presets from there.
file(WRITE "${settings}" "# LAST_ACTIVE:自宅用\n自宅用,100,2000\n")
run(" 設定: 自宅用 (日額:100 / 月額:2,000)")
message(STATUS "installed into ${prefix}: the program alone, and its 設定.txt beside it")
