# Cross-builds the Windows program with Debian's MinGW-w64 (the POSIX thread
# model: package g++-mingw-w64-x86-64-posix). The tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HOIKU_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HOIKU_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HOIKU_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${HOIKU_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${HOIKU_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: the C++ runtime, libgcc and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Wine runs the cross-built tests: its loader directly, with a UTF-8 locale
# (under the C locale Wine cannot create 設定.txt) and a prefix of its own in
# the build directory.
find_program(HOIKU_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT HOIKU_WINE)
  find_program(HOIKU_WINE NAMES wine64 wine)
endif()
if(HOIKU_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_COMMAND} -E env LANG=C.UTF-8 LC_ALL=C.UTF-8 WINEDEBUG=-all
      WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix WINEDLLOVERRIDES=mscoree,mshtml=
      ${HOIKU_WINE})
endif()
