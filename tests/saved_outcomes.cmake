# A new way for a save to end must be decided wherever the outcomes are:
# each switch over Saved stops compiling until it decides the new outcome,
# and no outcome is compared with == or != in the code, which would let a new
# one through unseen (as a save that reached the file, or one that did not).
# The tests' EXPECT_EQ of an exact outcome fails on a new one by itself.
#
#   cmake -DSOURCE_DIR=<checkout> -DWORK_DIR=<scratch> -DCXX=<compiler> -P saved_outcomes.cmake
cmake_minimum_required(VERSION 3.25)

set(folders src tests fuzz bench)
set(sources)
foreach(folder IN LISTS folders)
  file(GLOB found RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.h)
  list(APPEND sources ${found})
endforeach()

set(compared "[=!]=[ \t\r\n]*Saved::|Saved::[A-Za-z]+[ \t\r\n]*[=!]=")
set(deciders)
foreach(source IN LISTS sources)
  file(READ ${SOURCE_DIR}/${source} text)
  if(text MATCHES "${compared}")
    message(SEND_ERROR "${source} compares a save's outcome (${CMAKE_MATCH_0}): ask reachedFile or decide in a switch")
  endif()
  if(source MATCHES "\\.cpp$" AND text MATCHES "case Saved::")
    list(APPEND deciders ${source})
  endif()
endforeach()
if(NOT "src/files.cpp" IN_LIST deciders)
  message(FATAL_ERROR "no switch over Saved found in src/files.cpp: the check cannot tell")
endif()

# A copy of the sources with one more outcome.
file(REMOVE_RECURSE ${WORK_DIR})
foreach(folder IN LISTS folders)
  file(COPY ${SOURCE_DIR}/${folder} DESTINATION ${WORK_DIR})
endforeach()
file(READ ${WORK_DIR}/src/files.h header)
string(REGEX REPLACE "enum class Saved {" "enum class Saved {\n  Another," changed "${header}")
if(changed STREQUAL header)
  message(FATAL_ERROR "enum class Saved not found in src/files.h")
endif()
file(WRITE ${WORK_DIR}/src/files.h "${changed}")

foreach(source IN LISTS deciders)
  execute_process(
    COMMAND ${CXX} -std=c++20 -fsyntax-only -Wswitch -Werror=switch -I${WORK_DIR}/src -I${WORK_DIR}/tests
            -I${WORK_DIR}/fuzz ${WORK_DIR}/${source}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0 OR NOT output MATCHES "Another")
    message(SEND_ERROR "${source} decides about the outcomes of a save, but compiles with one more that it does not decide:\n${output}")
  else()
    message(STATUS "${source}: the new outcome must be decided")
  endif()
endforeach()
list(LENGTH deciders count)
message(STATUS "${count} files decide about the outcomes of a save")
