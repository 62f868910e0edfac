// DataMark: what one connection has seen of its database, so that a caller holding what it
// read can tell later that the database is still as it read it. Two marks of one connection
// are equal only when no one (that connection, another one, another process) committed
// between them; marks of different connections never compare equal, nor does an empty mark
// (an engine that gives none) with any. On PostgreSQL a mark is the server's own count of
// ended transactions, so the marks of one handle's connections to one server compare with
// each other.
//
//   PLUVO_ASSIGN_OR_RETURN(sqldb::DataMark before, db->ReadMark(ctx));
//   ... read what is kept ...
//   PLUVO_ASSIGN_OR_RETURN(sqldb::DataMark now, db->ReadMark(ctx));
//   if (now.Same(before)) ...  // nothing was committed since: what was kept is current
#pragma once

#include <cstdint>

namespace pluvo::sqldb {

struct DataMark {
  // The connection's id in this process (on PostgreSQL the generation of the handle's
  // connections); 0 for no mark.
  uint64_t conn = 0;
  uint64_t version = 0;
  uint64_t server = 0;  // the server's own identity, where the engine has one

  bool empty() const { return conn == 0; }
  bool Same(const DataMark& other) const {
    return conn != 0 && conn == other.conn && version == other.version && server == other.server;
  }
};

// The marks of a transaction's connection right after it began and right after it
// committed: when begin is the Same as a mark read earlier, nothing but this transaction
// changed the database between that mark and commit. Empty when unknown (a savepoint, an
// engine without marks, a failed commit).
struct TxMarks {
  DataMark begin;
  DataMark commit;
};

}  // namespace pluvo::sqldb
