// Dialect: what differs in the SQL text between engines. Statements are written once
// with "?" placeholders; the dialect says how a placeholder is spelled on its engine
// ("?" on SQLite, "$1", "$2" ... on PostgreSQL) and how quoted text is recognised, so the
// rewriting never touches a "?" inside a literal, an identifier or a comment.
//
//   const sqldb::Dialect& d = sqldb::PostgresDialect();
//   std::string begin = d.BeginStatement({.isolation = sqldb::Isolation::kReadCommitted});
//   d.AppendPlaceholder(&sql, 3);   // appends "$3"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "packages/sqldb/data_mark.h"
#include "packages/sqldb/engine.h"

namespace pluvo::sqldb {

enum class Isolation {
  kDefault,  // the engine's or the session's default
  kReadUncommitted,
  kReadCommitted,
  kRepeatableRead,
  kSerializable,
};

struct TxOptions {
  Isolation isolation = Isolation::kDefault;
  // A read-only transaction refuses statements that write.
  bool read_only = false;
  // When set, filled with the transaction's marks (reset first, so a retried transaction
  // reports its last attempt).
  TxMarks* marks = nullptr;
  // On SQLite, the transaction reads the database file through a memory map of up to this
  // many bytes instead of one read per page (0: no map); rows still in the write-ahead log
  // are read from it as before. The map ends with the transaction, and a connection whose
  // map cannot be ended is closed, not reused. Only an outermost transaction maps; other
  // engines read as always.
  int64_t map_file_bytes = 0;
};

class Dialect {
 public:
  virtual ~Dialect() = default;

  virtual Engine engine() const = 0;
  std::string_view name() const { return EngineName(engine()); }

  // Whether "?" must be rewritten at all (false when the engine takes "?" itself).
  virtual bool RewritesPlaceholders() const = 0;
  // Appends the n-th placeholder (1-based).
  virtual void AppendPlaceholder(std::string* sql, int n) const = 0;

  // Lexical rules the placeholder scanner follows.
  virtual bool BackquoteIdentifiers() const = 0;  // `name` and [name] (SQLite)
  virtual bool DollarQuotedStrings() const = 0;   // $tag$...$tag$ and E'...' (PostgreSQL)
  virtual bool NestedBlockComments() const = 0;

  // The statement that starts a transaction with these options.
  virtual std::string BeginStatement(const TxOptions& options) const = 0;

  // Savepoint statements for nested transactions; name is an identifier of ours.
  std::string SavepointStatement(std::string_view name) const;
  std::string ReleaseStatement(std::string_view name) const;
  std::string RollbackToStatement(std::string_view name) const;
};

const Dialect& SQLiteDialect();
const Dialect& PostgresDialect();

}  // namespace pluvo::sqldb
