#include "packages/base/archive_library.h"

namespace pluvo::archivelib {

Error LoadArchiveLibrary() {
  // The soname is read at configure time from the library the headers came with.
  static const Error result =
      sharedlibrary::Open(PLUVO_LIBARCHIVE_SONAME, "archive library",
                          {PLUVO_ARCHIVE_FUNCTIONS(PLUVO_SHARED_LIBRARY_SYMBOL)});
  return result;
}

}  // namespace pluvo::archivelib
