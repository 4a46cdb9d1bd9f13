# The platform files chosen from outside the source folder: configures a
# scratch build of the source, from a working directory elsewhere. A
# relative path, the form ARCHITECTURE.md shows
# (-DHOIKU_CONSOLE_PLATFORM=src/console-other.cpp), is taken from the source
# folder, at the first configure and at a later one; a file that is not there
# stops the configure with a message that names the variable and the path.
#
# Usage: cmake -DSOURCE_DIR=<the source> -DWORK_DIR=<made anew> -DGENERATOR=<generator>
#              -DCXX_COMPILER=<compiler> -DPLATFORM=<posix or win32> -P platform_file_test.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
set(elsewhere "${WORK_DIR}/elsewhere")
file(MAKE_DIRECTORY "${elsewhere}")

# configure(BUILD RESULT LOG ARGUMENTS...): configures BUILD (relative to the
# working directory elsewhere) with the arguments; the exit status and all
# output in RESULT and LOG.
function(configure build result log)
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}" -G "${GENERATOR}"
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" -DBUILD_TESTING=OFF ${ARGN}
    WORKING_DIRECTORY "${elsewhere}" TIMEOUT 120
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${result} "${status}" PARENT_SCOPE)
  set(${log} "${output}" PARENT_SCOPE)
endfunction()

# expectCached(BUILD VARIABLE PATH): the build's cache holds PATH for VARIABLE.
function(expectCached build variable path)
  load_cache("${elsewhere}/${build}" READ_WITH_PREFIX cached_ ${variable})
  if(NOT cached_${variable} STREQUAL path)
    message(FATAL_ERROR "${variable} is \"${cached_${variable}}\" in the cache, expected \"${path}\"")
  endif()
endfunction()

set(console "${SOURCE_DIR}/src/console-${PLATFORM}.cpp")
set(files "${SOURCE_DIR}/src/files-${PLATFORM}.cpp")

configure(relative status log "-DHOIKU_CONSOLE_PLATFORM=src/console-${PLATFORM}.cpp")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "a relative HOIKU_CONSOLE_PLATFORM from elsewhere failed:\n${log}")
endif()
expectCached(relative HOIKU_CONSOLE_PLATFORM "${console}")
expectCached(relative HOIKU_FILES_PLATFORM "${files}")
# Again, in the build that has the variables already (then typed FILEPATH).
configure(relative status log "-DHOIKU_FILES_PLATFORM=src/./files-${PLATFORM}.cpp")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "a relative HOIKU_FILES_PLATFORM at a later configure failed:\n${log}")
endif()
expectCached(relative HOIKU_FILES_PLATFORM "${files}")

foreach(variable HOIKU_CONSOLE_PLATFORM HOIKU_FILES_PLATFORM)
  configure(missing-${variable} status log "-D${variable}=src/missing-${PLATFORM}.cpp")
  set(expected "${variable} names ${SOURCE_DIR}/src/missing-${PLATFORM}.cpp, which is no file.")
  string(REGEX REPLACE "[ \n]+" " " flat "${log}")  # CMake wraps its messages
  string(FIND "${flat}" "${expected}" at)
  if(status EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "a missing file in ${variable}: status ${status}, expected a failure with "
      "\"${expected}\":\n${log}")
  endif()
endforeach()
