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
endif()

# The zip for Windows users: hoiku-claim.exe and a Japanese read-me in one
# folder. 設定.txt is made beside the .exe at its first start.
install(TARGETS hoiku-claim RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/はじめにお読みください.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME hoiku-claim)
set(CPACK_PACKAGE_VENDOR hoiku-claim)
set(CPACK_PACKAGE_FILE_NAME hoiku-claim-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
