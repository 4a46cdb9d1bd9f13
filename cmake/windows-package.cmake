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
