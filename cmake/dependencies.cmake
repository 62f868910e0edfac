# Every dependency is a Debian package installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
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
pluvo_opened_library(pluvo_qrencode_headers PkgConfig::QRENCODE "${QRENCODE_LINK_LIBRARIES}"
                     PLUVO_QRENCODE_SONAME)

# toml++ compiled into the two files that read TOML rather than linked as a shared object.
add_library(pluvo_tomlplusplus INTERFACE)
target_include_directories(pluvo_tomlplusplus SYSTEM INTERFACE
                           $<TARGET_PROPERTY:tomlplusplus::tomlplusplus,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(pluvo_tomlplusplus INTERFACE TOML_HEADER_ONLY=1)

# Libraries an executable can link from their static archives instead of their shared objects:
# every shared object costs each start of the process its mapping, symbol binding and page
# faults. A target that sets PLUVO_STATIC_LIBRARIES links the archives (the server executable);
# every other one links the shared objects as before. Targets link these wrappers, never the
# packages' own targets, so that no shared copy of a library slips in beside its archive.
#   pluvo_linked_library(<wrapper> <package target> ARCHIVES <file names...> [LIBS <deps...>])
function(pluvo_linked_library wrapper imported)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "ARCHIVES;LIBS")
  set(archives "")
  foreach(name IN LISTS arg_ARCHIVES)
    string(MAKE_C_IDENTIFIER "PLUVO_ARCHIVE_${name}" var)
    find_library(${var} NAMES ${name} REQUIRED)
    list(APPEND archives "${${var}}")
  endforeach()
  list(JOIN archives "$<SEMICOLON>" archive_items)
  add_library(${wrapper} INTERFACE)
  target_link_libraries(${wrapper} INTERFACE
    "$<IF:$<BOOL:$<TARGET_PROPERTY:PLUVO_STATIC_LIBRARIES>>,${archive_items},${imported}>"
    ${arg_LIBS})
  # The headers and definitions come from the package target in both cases.
  foreach(property IN ITEMS INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS
                            INTERFACE_COMPILE_OPTIONS)
    set_property(TARGET ${wrapper} APPEND PROPERTY ${property}
                 "$<TARGET_PROPERTY:${imported},${property}>")
  endforeach()
endfunction()
pluvo_linked_library(pluvo_zlib ZLIB::ZLIB ARCHIVES libz.a)
pluvo_linked_library(pluvo_crypto OpenSSL::Crypto ARCHIVES libcrypto.a
                     LIBS ${CMAKE_DL_LIBS} Threads::Threads)
pluvo_linked_library(pluvo_ssl OpenSSL::SSL ARCHIVES libssl.a LIBS pluvo_crypto)
pluvo_linked_library(pluvo_sqlite3 SQLite::SQLite3 ARCHIVES libsqlite3.a
                     LIBS pluvo_zlib m ${CMAKE_DL_LIBS} Threads::Threads)
pluvo_linked_library(pluvo_icu_uc ICU::uc ARCHIVES libicuuc.a
                     LIBS m ${CMAKE_DL_LIBS} Threads::Threads)
pluvo_linked_library(pluvo_icu_i18n ICU::i18n ARCHIVES libicui18n.a LIBS pluvo_icu_uc)
pluvo_linked_library(pluvo_yaml_cpp yaml-cpp ARCHIVES libyaml-cpp.a)
pluvo_linked_library(pluvo_re2 PkgConfig::RE2 ARCHIVES libre2.a LIBS Threads::Threads)
pluvo_linked_library(pluvo_cmark PkgConfig::CMARK
                     ARCHIVES libcmark-gfm-extensions.a libcmark-gfm.a)
