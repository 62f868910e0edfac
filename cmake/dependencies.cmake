# Every dependency is a Debian package installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(LibArchive REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(date REQUIRED)
find_package(tomlplusplus REQUIRED)
# Header-only: the HTTP server's event loop (Asio) and request parser (Beast).
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(CMARK REQUIRED IMPORTED_TARGET libcmark-gfm)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)

# Libraries the server opens the first time it needs them instead of linking them
# (packages/base/shared_library.h): an interface target with their headers only, and the
# soname of the library file those headers came with, so the ABI opened is the one compiled.
function(pluvo_opened_library target imported library_file soname_var)
  execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${library_file}" OUTPUT_VARIABLE dump
                  RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT dump MATCHES "\n[ \t]*SONAME[ \t]+([^ \t\r\n]+)")
    message(FATAL_ERROR "reading the soname of ${library_file} with ${CMAKE_OBJDUMP} failed")
  endif()
  set(soname "${CMAKE_MATCH_1}")
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE
                             $<TARGET_PROPERTY:${imported},INTERFACE_INCLUDE_DIRECTORIES>)
  set(${soname_var} "${soname}" PARENT_SCOPE)
endfunction()
pluvo_opened_library(pluvo_libarchive_headers LibArchive::LibArchive "${LibArchive_LIBRARIES}"
                     PLUVO_LIBARCHIVE_SONAME)
pluvo_opened_library(pluvo_libcurl_headers CURL::libcurl "${CURL_LIBRARIES}" PLUVO_LIBCURL_SONAME)
pluvo_opened_library(pluvo_libpq_headers PostgreSQL::PostgreSQL "${PostgreSQL_LIBRARIES}"
                     PLUVO_LIBPQ_SONAME)
