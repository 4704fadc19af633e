# The Windows build (cmake/mingw-w64.cmake, the windows preset): what lies below
# the window, for as far as its libraries exist for Windows so far. Its libraries
# come from scripts/windows-deps.sh (VELKRAN_WINDOWS_DEPS); nlohmann/json and {fmt}
# are used header-only from there, zlib from Debian's MinGW-w64 package.
if(NOT VELKRAN_WINDOWS_DEPS OR NOT EXISTS "${VELKRAN_WINDOWS_DEPS}/include/fmt/format.h")
  message(FATAL_ERROR "Die Windows-Bibliotheken fehlen: erst bash scripts/windows-deps.sh ausführen "
                      "(VELKRAN_WINDOWS_DEPS=${VELKRAN_WINDOWS_DEPS}).")
endif()
find_package(Threads REQUIRED)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${VELKRAN_WINDOWS_DEPS}/include)
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt INTERFACE ${VELKRAN_WINDOWS_DEPS}/include)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

add_subdirectory(src/base)
add_subdirectory(src/checks)

if(VELKRAN_TESTS)
  enable_testing()
  find_package(GTest CONFIG REQUIRED)
  add_subdirectory(tests)
endif()
