# Run by cpack after its ZIP generator (cmake/windows-package.cmake): writes
# the zip anew from the files cpack staged for it, with
# packaging/windows/write-zip.py, and beside it the zip's SHA-256 as
# sha256sum writes it (hoiku-claim-<version>-windows-x86_64.zip.sha256).
#
# The zip of CMake 3.25's CPack is not the same from two builds of one
# commit: it dates the entries with the files' times (SOURCE_DATE_EPOCH
# fixes that), writes those times as local time (a build in Japan gives
# other bytes than one in UTC), adds the files in the order their folder
# lists them (which the file system chooses), and stores the user and group
# numbers of whoever built it. write-zip.py fixes all four.
#
# The time of every entry: SOURCE_DATE_EPOCH when it is set, else the time
# of the commit in the source folder (git log), else 1980-01-01.
if(NOT CPACK_GENERATOR STREQUAL "ZIP")
  return()
endif()
list(LENGTH CPACK_PACKAGE_FILES count)
if(NOT count EQUAL 1 OR NOT CPACK_PACKAGE_FILES MATCHES "\\.zip$")
  message(FATAL_ERROR "expected one zip from cpack, got: ${CPACK_PACKAGE_FILES}")
endif()
if(NOT CPACK_HOIKU_PYTHON)
  message(FATAL_ERROR "The zip is written by Python 3, which the configuration did not find "
    "(Debian: python3); configure again with -DPython3_EXECUTABLE=<a python3>.")
endif()

if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(from "SOURCE_DATE_EPOCH")
else()
  set(epoch "")
  if(CPACK_HOIKU_GIT)
    execute_process(COMMAND "${CPACK_HOIKU_GIT}" -C "${CPACK_HOIKU_SOURCE_DIR}" log -1 --format=%ct
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  set(from "the commit")
  if(epoch STREQUAL "")
    message(WARNING "No commit found in ${CPACK_HOIKU_SOURCE_DIR} (no git, or not a git checkout): "
      "the zip's entries are dated 1980-01-01. Set SOURCE_DATE_EPOCH to date them.")
    set(epoch 0)
    set(from "no commit")
  endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds since 1970, not \"${epoch}\"")
endif()

set(zip "${CPACK_PACKAGE_FILES}")
file(REMOVE "${zip}")
execute_process(COMMAND "${CPACK_HOIKU_PYTHON}" "${CPACK_HOIKU_SOURCE_DIR}/packaging/windows/write-zip.py"
    "${zip}" "${CPACK_TEMPORARY_DIRECTORY}" "${epoch}"
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "write-zip.py could not write ${zip}")
endif()
get_filename_component(name "${zip}" NAME)
file(SHA256 "${zip}" hash)
file(WRITE "${CPACK_OUTPUT_FILE_PREFIX}/${name}.sha256" "${hash}  ${name}\n")
message(STATUS "${name}: entries dated from ${from} (${epoch}), SHA-256 ${hash}")
