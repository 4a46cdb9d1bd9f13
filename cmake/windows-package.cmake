# The resources of the .exe (MinGW's windres): the version that Explorer's
# Properties show, taken from project(), the icon and the application
# manifest, all in packaging/windows/. The icon is committed as drawn by
# packaging/windows/make-icon.sh, so the build needs no ImageMagick.
if(MINGW)
  enable_language(RC)
  set(HOIKU_WINDOWS_DIR ${PROJECT_SOURCE_DIR}/packaging/windows)
  # The four numbers of the binary version (1,0,0,0) and of the manifest's
  # (1.0.0.0), missing parts as 0.
  set(numbers "")
  foreach(part MAJOR MINOR PATCH TWEAK)
    if("${PROJECT_VERSION_${part}}" STREQUAL "")
      list(APPEND numbers 0)
    else()
      list(APPEND numbers ${PROJECT_VERSION_${part}})
    endif()
  endforeach()
  list(JOIN numbers "," HOIKU_VERSION_NUMBERS)
  list(JOIN numbers "." HOIKU_VERSION_DOTTED)
  set(HOIKU_ICON_FILE ${HOIKU_WINDOWS_DIR}/hoiku-claim.ico)
  set(HOIKU_MANIFEST_FILE ${CMAKE_CURRENT_BINARY_DIR}/hoiku-claim.manifest)
  configure_file(${HOIKU_WINDOWS_DIR}/hoiku-claim.manifest.in ${HOIKU_MANIFEST_FILE} @ONLY)
  configure_file(${HOIKU_WINDOWS_DIR}/hoiku-claim.rc.in ${CMAKE_CURRENT_BINARY_DIR}/hoiku-claim.rc @ONLY)
  target_sources(hoiku-claim PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/hoiku-claim.rc)
  # windres reports no dependencies: the files it embeds are named here.
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/hoiku-claim.rc PROPERTIES
    OBJECT_DEPENDS "${HOIKU_ICON_FILE};${HOIKU_MANIFEST_FILE}")

  # The same .exe from the same source wherever and whenever it is built. ld
  # writes the time of the link into the PE header unless told not to, and
  # strip writes the time of the strip there: so no time at all, and the
  # symbols are left out by the link itself (not by CPack's strip), so that
  # the .exe in the zip is the one built. Where a file's name could reach the
  # binary (__FILE__, the debug information of a Debug build), the source
  # and build folders are mapped out of it.
  target_link_options(hoiku-claim PRIVATE -Wl,--no-insert-timestamp
    $<$<NOT:$<CONFIG:Debug,RelWithDebInfo>>:-s>)
  # (GCC tries the last map first: the build folder may lie inside the
  # source folder.)
  foreach(target hoiku hoiku-claim)
    target_compile_options(${target} PRIVATE
      -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
      -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
  endforeach()
endif()

# The zip for Windows users: hoiku-claim.exe (installed as on every
# platform, CMakeLists.txt) and a Japanese read-me in one folder. 設定.txt is
# made beside the .exe at its first start.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/はじめにお読みください.txt DESTINATION .)

# CPack stages the files and writes a zip, which cmake/windows-zip.cmake then
# writes anew from the same files, so that every build of one commit gives
# the same zip (that script says what CPack's own zip lacks), together with
# its SHA-256 beside it. It needs Python 3 and, for the commit's time, git.
find_package(Python3 COMPONENTS Interpreter)
find_package(Git QUIET)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME hoiku-claim)
set(CPACK_PACKAGE_VENDOR hoiku-claim)
set(CPACK_PACKAGE_FILE_NAME hoiku-claim-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/windows-zip.cmake)
set(CPACK_HOIKU_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_HOIKU_PYTHON "${Python3_EXECUTABLE}")
set(CPACK_HOIKU_GIT "${GIT_EXECUTABLE}")
include(CPack)
