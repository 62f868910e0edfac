// libpq, opened when a PostgreSQL connection string is first read or a PostgreSQL driver is
// made rather than when the process starts (packages/base/shared_library.h): it and its
// Kerberos, LDAP and SASL dependencies are loaded only by runs whose configuration names a
// PostgreSQL server.
//
// The driver names this namespace in a using-directive and calls LoadPqLibrary before its
// first libpq call.
#pragma once

#include <libpq-fe.h>

#include "packages/base/error.h"
#include "packages/base/shared_library.h"

namespace pluvo::sqldb::pqlib {

#define PLUVO_PQ_FUNCTIONS(X) \
  X(PQcancel)                 \
  X(PQclear)                  \
  X(PQcmdStatus)              \
  X(PQcmdTuples)              \
  X(PQconnectPoll)            \
  X(PQconnectStartParams)     \
  X(PQconninfoFree)           \
  X(PQconninfoParse)          \
  X(PQconsumeInput)           \
  X(PQdb)                     \
  X(PQenterPipelineMode)      \
  X(PQerrorMessage)           \
  X(PQexitPipelineMode)       \
  X(PQfinish)                 \
  X(PQfformat)                \
  X(PQfname)                  \
  X(PQfreeCancel)             \
  X(PQfreemem)                \
  X(PQftype)                  \
  X(PQgetCancel)              \
  X(PQgetResult)              \
  X(PQgetisnull)              \
  X(PQgetlength)              \
  X(PQgetvalue)               \
  X(PQhost)                   \
  X(PQisBusy)                 \
  X(PQnfields)                \
  X(PQnotifies)               \
  X(PQntuples)                \
  X(PQpipelineSync)           \
  X(PQport)                   \
  X(PQresultErrorField)       \
  X(PQresultErrorMessage)     \
  X(PQresultStatus)           \
  X(PQsendQuery)              \
  X(PQsendPrepare)            \
  X(PQsendQueryParams)        \
  X(PQsendQueryPrepared)      \
  X(PQserverVersion)          \
  X(PQsetErrorVerbosity)      \
  X(PQsetNoticeProcessor)     \
  X(PQsetSingleRowMode)       \
  X(PQsocket)                 \
  X(PQstatus)                 \
  X(PQtransactionStatus)      \
  X(PQuser)

PLUVO_PQ_FUNCTIONS(PLUVO_SHARED_LIBRARY_POINTER)

// Opens the library of the ABI the headers were built against and binds the functions above,
// once per process; every call gives the first call's answer.
[[nodiscard]] Error LoadPqLibrary();

}  // namespace pluvo::sqldb::pqlib
