#include "packages/sqldb/pq_library.h"

namespace pluvo::sqldb::pqlib {

Error LoadPqLibrary() {
  // The soname is read at configure time from the library the headers came with.
  static const Error result =
      sharedlibrary::Open(PLUVO_LIBPQ_SONAME, "PostgreSQL client library",
                          {PLUVO_PQ_FUNCTIONS(PLUVO_SHARED_LIBRARY_SYMBOL)});
  return result;
}

}  // namespace pluvo::sqldb::pqlib
