# The Windows build (cmake/mingw-w64.cmake, the windows preset): what lies below
# the window, for as far as it runs on Windows so far. Its libraries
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

# The static libraries of scripts/windows-deps.sh, under the names the Linux build
# finds them by, each with the Windows libraries it needs.
function(velkran_windows_lib name file)
  cmake_parse_arguments(A "" "" "DEFINES;LINKS" ${ARGN})
  add_library(${name} STATIC IMPORTED)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${file}
                        INTERFACE_INCLUDE_DIRECTORIES ${VELKRAN_WINDOWS_DEPS}/include
                        INTERFACE_COMPILE_DEFINITIONS "${A_DEFINES}" INTERFACE_LINK_LIBRARIES "${A_LINKS}")
endfunction()
velkran_windows_lib(OpenSSL::Crypto ${VELKRAN_WINDOWS_DEPS}/lib/libcrypto.a LINKS ws2_32 crypt32 bcrypt user32 advapi32)
velkran_windows_lib(ZLIB::ZLIB /usr/${VELKRAN_MINGW}/lib/libz.a)
velkran_windows_lib(PkgConfig::ARCHIVE ${VELKRAN_WINDOWS_DEPS}/lib/libarchive.a DEFINES LIBARCHIVE_STATIC
                    LINKS ZLIB::ZLIB bcrypt)
velkran_windows_lib(CURL::libcurl ${VELKRAN_WINDOWS_DEPS}/lib/libcurl.a DEFINES CURL_STATICLIB
                    LINKS ws2_32 crypt32 bcrypt secur32 advapi32 iphlpapi normaliz wldap32)
# xxHash header-only: its functions are compiled into the file that includes it.
add_library(PkgConfig::XXHASH INTERFACE IMPORTED)
target_include_directories(PkgConfig::XXHASH INTERFACE ${VELKRAN_WINDOWS_DEPS}/include)
target_compile_definitions(PkgConfig::XXHASH INTERFACE XXH_INLINE_ALL)
# cpp-httplib header-only, for the tests' fake service.
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_include_directories(PkgConfig::HTTPLIB INTERFACE ${VELKRAN_WINDOWS_DEPS}/include)
target_link_libraries(PkgConfig::HTTPLIB INTERFACE ws2_32 crypt32)

# Demo keys are never made here: a Windows build with them takes the public halves
# that the dev build made (the windows-demo preset), so that its self-test trusts
# the packages of that build's stand-in service.
if(VELKRAN_DEMO_KEYS)
  set(VELKRAN_DEMO_KEY_DIR "" CACHE PATH "The demo-keys folder of a dev build")
  if(NOT EXISTS "${VELKRAN_DEMO_KEY_DIR}/keys/update")
    message(FATAL_ERROR "Die Demo-Schlüssel fehlen unter ${VELKRAN_DEMO_KEY_DIR}: erst das dev-Preset konfigurieren.")
  endif()
endif()
add_subdirectory(src/base)
add_subdirectory(src/checks)
add_subdirectory(src/service)
add_subdirectory(src/install)
add_subdirectory(src/library)
add_subdirectory(src/app)
add_subdirectory(tools/release)

if(VELKRAN_TESTS)
  enable_testing()
  find_package(GTest CONFIG REQUIRED)
  add_subdirectory(tests)
endif()
