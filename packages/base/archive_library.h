// libarchive, opened the first time an archive is read or written rather than when the
// process starts (shared_library.h): it and its compression and XML dependencies are loaded
// only by runs that unpack a plug-in, a pack or an engine download, or export a debug archive.
//
// A file that calls libarchive names this namespace in a using-directive inside its own and
// loads the library before its first call:
//
//   namespace pluvo::service::x {
//   using namespace ::pluvo::archivelib;
//   ...
//   PLUVO_TRY(LoadArchiveLibrary());
//   struct archive* a = archive_read_new();   // through the bound pointer
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "packages/base/error.h"
#include "packages/base/shared_library.h"

namespace pluvo::archivelib {

#define PLUVO_ARCHIVE_FUNCTIONS(X)            \
  X(archive_entry_filetype)                   \
  X(archive_entry_free)                       \
  X(archive_entry_new)                        \
  X(archive_entry_pathname)                   \
  X(archive_entry_pathname_utf8)              \
  X(archive_entry_set_filetype)               \
  X(archive_entry_set_mtime)                  \
  X(archive_entry_set_pathname_utf8)          \
  X(archive_entry_set_perm)                   \
  X(archive_entry_set_size)                   \
  X(archive_entry_size)                       \
  X(archive_entry_size_is_set)                \
  X(archive_error_string)                     \
  X(archive_read_data)                        \
  X(archive_read_free)                        \
  X(archive_read_new)                         \
  X(archive_read_next_header)                 \
  X(archive_read_open1)                       \
  X(archive_read_open_filename)               \
  X(archive_read_open_memory)                 \
  X(archive_read_set_callback_data)           \
  X(archive_read_set_read_callback)           \
  X(archive_read_set_seek_callback)           \
  X(archive_read_set_skip_callback)           \
  X(archive_read_support_filter_gzip)         \
  X(archive_read_support_format_tar)          \
  X(archive_read_support_format_zip_seekable) \
  X(archive_set_error)                        \
  X(archive_write_close)                      \
  X(archive_write_data)                       \
  X(archive_write_free)                       \
  X(archive_write_header)                     \
  X(archive_write_new)                        \
  X(archive_write_open2)                      \
  X(archive_write_set_bytes_per_block)        \
  X(archive_write_set_format_zip)             \
  X(archive_write_set_options)

PLUVO_ARCHIVE_FUNCTIONS(PLUVO_SHARED_LIBRARY_POINTER)

// Opens the library of the ABI the headers were built against and binds the functions above,
// once per process; every call gives the first call's answer.
[[nodiscard]] Error LoadArchiveLibrary();

}  // namespace pluvo::archivelib
