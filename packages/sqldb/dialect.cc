#include "packages/sqldb/dialect.h"

namespace pluvo::sqldb {

std::string Dialect::SavepointStatement(std::string_view name) const {
  return "SAVEPOINT " + std::string(name);
}

std::string Dialect::ReleaseStatement(std::string_view name) const {
  return "RELEASE SAVEPOINT " + std::string(name);
}

std::string Dialect::RollbackToStatement(std::string_view name) const {
  return "ROLLBACK TO SAVEPOINT " + std::string(name);
}

namespace {

class SQLite final : public Dialect {
 public:
  Engine engine() const override { return Engine::kSQLite; }
  bool RewritesPlaceholders() const override { return false; }
  void AppendPlaceholder(std::string* sql, int) const override { sql->push_back('?'); }
  bool BackquoteIdentifiers() const override { return true; }
  bool DollarQuotedStrings() const override { return false; }
  bool NestedBlockComments() const override { return false; }

  // SQLite transactions are always serializable, which satisfies every weaker level. A
  // transaction that may write takes the write lock at once: a deferred one that reads
  // first and writes later cannot wait for a busy writer and fails instead.
  std::string BeginStatement(const TxOptions& options) const override {
    return options.read_only ? "BEGIN DEFERRED" : "BEGIN IMMEDIATE";
  }
};

class Postgres final : public Dialect {
 public:
  Engine engine() const override { return Engine::kPostgres; }
  bool RewritesPlaceholders() const override { return true; }
  void AppendPlaceholder(std::string* sql, int n) const override {
    sql->push_back('$');
    sql->append(std::to_string(n));
  }
  bool BackquoteIdentifiers() const override { return false; }
  bool DollarQuotedStrings() const override { return true; }
  bool NestedBlockComments() const override { return true; }

  std::string BeginStatement(const TxOptions& options) const override {
    std::string sql = "BEGIN";
    switch (options.isolation) {
      case Isolation::kDefault:
        // A read-only unit reads one snapshot. At the serializable default its predicate
        // locks would make every writer whose rows it read a candidate to lose its commit,
        // and reading alone it gains nothing from them.
        if (options.read_only) sql += " ISOLATION LEVEL REPEATABLE READ";
        break;
      case Isolation::kReadUncommitted:
        sql += " ISOLATION LEVEL READ UNCOMMITTED";
        break;
      case Isolation::kReadCommitted:
        sql += " ISOLATION LEVEL READ COMMITTED";
        break;
      case Isolation::kRepeatableRead:
        sql += " ISOLATION LEVEL REPEATABLE READ";
        break;
      case Isolation::kSerializable:
        sql += " ISOLATION LEVEL SERIALIZABLE";
        break;
    }
    if (options.read_only) sql += " READ ONLY";
    return sql;
  }
};

}  // namespace

const Dialect& SQLiteDialect() {
  static const SQLite dialect;
  return dialect;
}

const Dialect& PostgresDialect() {
  static const Postgres dialect;
  return dialect;
}

}  // namespace pluvo::sqldb
