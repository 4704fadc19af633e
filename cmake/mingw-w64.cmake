# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads: std::thread,
# std::jthread and std::mutex come from winpthreads). Programs are linked fully
# static, so that an .exe needs no DLL beside it. The libraries built from Debian's
# source packages (scripts/windows-deps.sh) are found under VELKRAN_WINDOWS_DEPS.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELKRAN_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELKRAN_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELKRAN_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VELKRAN_MINGW}-windres)

# try_compile projects read this file again; they get the folder of the libraries too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELKRAN_WINDOWS_DEPS)
if(NOT VELKRAN_WINDOWS_DEPS AND DEFINED ENV{VELKRAN_WINDOWS_DEPS})
  set(VELKRAN_WINDOWS_DEPS $ENV{VELKRAN_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${VELKRAN_MINGW} ${VELKRAN_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# UTF-8 source and execution character sets (the default, said once for all files).
set(CMAKE_CXX_FLAGS_INIT "-finput-charset=UTF-8 -fexec-charset=UTF-8")

# Windows programs run under Wine: ctest, test discovery and try_run use it.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
endif()
