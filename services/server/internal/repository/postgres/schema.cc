/*
 * Creates, validates, migrates and inspects the PostgreSQL schema, using the statement files
 * embedded in the executable as the reference. EnsurePostgresSchema takes the advisory lock, then
 * either creates the schema in an empty namespace or validates what is stored and, if the version
 * is older, passes it to MigratePostgres. Two digests decide whether a database is recognised: one
 * over the statement files, one over the catalogue rows as measured in the database. Both are
 * written to the single metadata row after the statements have run, and ValidatePostgresVersion
 * compares them later. InspectPostgres follows the same validation path but changes nothing.
 */
#include "services/server/internal/repository/postgres/schema.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <mutex>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/json_stream.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/repository/embedded.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/postgres/backup.h"
#include "services/server/internal/repository/postgres/open.h"
#include "services/server/internal/repository/postgres/tool.h"

namespace pluvo::repository {

namespace {

constexpr char kUnrecognized[] = "unrecognized PostgreSQL structure; original data preserved";

// to_regclass yields NULL for a missing table or schema instead of raising an error, which inside
// a transaction would abort everything after it.
constexpr char kMetadataExistsSQL[] =
    "SELECT to_regclass('quorvel_pluvo.pluvo_schema_metadata') IS NOT NULL";

// pg_class holds indexes, sequences and views as well as tables, so one table with a primary key
// already counts as 2. Functions live in pg_proc and are added separately.
constexpr char kObjectCountSQL[] =
    "SELECT (SELECT COUNT(*) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
    "ON n.oid = c.relnamespace WHERE n.nspname = 'quorvel_pluvo') + "
    "(SELECT COUNT(*) FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n "
    "ON n.oid = p.pronamespace WHERE n.nspname = 'quorvel_pluvo')";

// The catalogue rows of the structure digest. Sorted byte-wise, so the digest does not
// depend on the database's collation (a restore into a database of another locale
// measures the same structure).
constexpr char kStructureSQL[] = R"sql(
SELECT kind, name, definition FROM (
  SELECT 'column' AS kind,
         c.relname::text || '.' || a.attnum::text AS name,
         a.attname::text || ':' || pg_catalog.format_type(a.atttypid, a.atttypmod) || ':' ||
           a.attnotnull::text || ':' || a.attidentity::text || ':' || a.attgenerated::text ||
           ':' || COALESCE(co.collname::text, '') || ':' ||
           COALESCE(pg_catalog.pg_get_expr(d.adbin, d.adrelid), '') AS definition
    FROM pg_catalog.pg_attribute a
    JOIN pg_catalog.pg_class c ON c.oid = a.attrelid
    JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
    LEFT JOIN pg_catalog.pg_collation co ON co.oid = a.attcollation
    LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
   WHERE n.nspname = 'quorvel_pluvo' AND c.relkind IN ('r', 'p') AND a.attnum > 0
     AND NOT a.attisdropped
  UNION ALL
  SELECT 'constraint', c.relname::text || '.' || con.conname::text,
         pg_catalog.pg_get_constraintdef(con.oid, true)
    FROM pg_catalog.pg_constraint con
    JOIN pg_catalog.pg_class c ON c.oid = con.conrelid
    JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
   WHERE n.nspname = 'quorvel_pluvo'
  UNION ALL
  SELECT 'index', ci.relname::text, pg_catalog.pg_get_indexdef(i.indexrelid)
    FROM pg_catalog.pg_index i
    JOIN pg_catalog.pg_class ci ON ci.oid = i.indexrelid
    JOIN pg_catalog.pg_namespace n ON n.oid = ci.relnamespace
   WHERE n.nspname = 'quorvel_pluvo'
  UNION ALL
  SELECT 'trigger', c.relname::text || '.' || t.tgname::text,
         pg_catalog.pg_get_triggerdef(t.oid, true)
    FROM pg_catalog.pg_trigger t
    JOIN pg_catalog.pg_class c ON c.oid = t.tgrelid
    JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
   WHERE n.nspname = 'quorvel_pluvo' AND NOT t.tgisinternal
  UNION ALL
  SELECT 'function',
         p.proname::text || '(' || pg_catalog.pg_get_function_identity_arguments(p.oid) || ')',
         pg_catalog.pg_get_functiondef(p.oid)
    FROM pg_catalog.pg_proc p
    JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace
   WHERE n.nspname = 'quorvel_pluvo'
  UNION ALL
  SELECT 'relation', c.relname::text, c.relkind::text
    FROM pg_catalog.pg_class c
    JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
   WHERE n.nspname = 'quorvel_pluvo' AND c.relkind NOT IN ('i', 'I', 'S')
) AS objects
ORDER BY kind COLLATE "C", name COLLATE "C")sql";

constexpr char kTablesSQL[] =
    "SELECT pg_catalog.format('%I.%I', n.nspname, c.relname) FROM pg_catalog.pg_class c "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = 'quorvel_pluvo' AND c.relkind = 'r' ORDER BY c.relname COLLATE \"C\"";

// One catalogue object as kStructureSQL returns it. The column names here must match the aliases
// of that query.
struct StructureRow {
  std::string kind;
  std::string name;
  std::string definition;
  static auto SqlColumns() {
    return std::make_tuple(sqldb::Col("kind", &StructureRow::kind),
                           sqldb::Col("name", &StructureRow::name),
                           sqldb::Col("definition", &StructureRow::definition));
  }
};

// The table's primary key and CHECK(singleton=1) allow at most one row, so validation has to deal
// with a missing row as well as a wrong one.
struct MetadataRow {
  int64_t singleton = 0;
  int64_t version = 0;
  std::string baseline_digest;
  std::string structure_digest;
  static auto SqlColumns() {
    return std::make_tuple(sqldb::Col("singleton", &MetadataRow::singleton),
                           sqldb::Col("version", &MetadataRow::version),
                           sqldb::Col("baseline_digest", &MetadataRow::baseline_digest),
                           sqldb::Col("structure_digest", &MetadataRow::structure_digest));
  }
};

// Parsed once: the files are part of the executable.
struct Baselines {
  // Entry i belongs to version i + 1 and is cumulative: at[0] has the statements of the first
  // file, at[1] those of the first two.
  std::array<PostgresBaseline, kPostgresSchemaVersion> at;
  // Set when a file is absent or does not parse. The entries from that file on are then empty, so
  // this must be checked before at is used.
  Error err;
};

const Baselines& LoadBaselines() {
  // Initialisation of a function-local static runs once even with concurrent callers. A failure is
  // kept as well and returned to every later caller.
  static const Baselines baselines = [] {
    Baselines out;
    std::vector<SchemaObject> statements;
    std::string bytes;
    for (size_t i = 0; i < out.at.size(); ++i) {
      const std::string file(kPostgresSchemaSteps[i]);
      std::optional<std::string_view> data = embedded::File(file);
      if (!data) {
        out.err = Errorf("PostgreSQL statement file %s is not embedded", file);
        return out;
      }
      Result<std::vector<SchemaObject>> objects = ParseSchemaObjects(*data);
      if (!objects.ok()) {
        out.err = Errorf("reading PostgreSQL statement file %s: %w", file, objects.error());
        return out;
      }
      // Appending keeps each version's list a prefix of the next one's, which MigratePostgres
      // relies on to find the statements still to run.
      statements.insert(statements.end(), objects->begin(), objects->end());
      bytes.append(*data);
      // The digest covers the raw file bytes, not the parsed statements, so even a changed space
      // in the first file alters the digest of every version and existing databases would be
      // refused. For version 2 the input is file 1, file 2, then the metadata table's SQL.
      out.at[i] = {statements, crypto::Sha256Hex(bytes + kPostgresMetadataTableSQL)};
    }
    return out;
  }();
  return baselines;
}

Error UnsupportedBaseline() {
  return Error("unsupported PostgreSQL baseline or version; original data preserved",
               ErrorKind::kConflict);
}

// A fixed message that keeps its cause reachable by identity but out of the text, for
// causes whose text may name connection details or a tool's complaint.
Error OpaqueSchemaError(std::string message, const Error& cause) {
  return WrapWithMessage(std::move(message), {cause});
}

Result<bool> MetadataExists(const Context& ctx, sqldb::Handle& db) {
  return db.Get<bool>(ctx, kMetadataExistsSQL);
}

// Guards creation: objects without a metadata table belong to something else and must not be mixed
// with this schema.
Error RequireEmptySchema(const Context& ctx, sqldb::Handle& db) {
  PLUVO_ASSIGN_OR_RETURN(int64_t objects, db.Get<int64_t>(ctx, kObjectCountSQL));
  if (objects > 0) return Error(kUnrecognized, ErrorKind::kConflict);
  return Error();
}

// The order matters. The metadata table is itself part of the measured structure, so it must exist
// before the digest is taken; its row is inserted afterwards, which is harmless because rows do
// not enter the digest. The metadata statement names no schema, so the table lands in the first
// schema of the transaction's search path.
Error CreateSchema(const Context& ctx, sqldb::Handle& tx, const PostgresBaseline& target) {
  // Statements run in file order, since later objects may refer to earlier ones.
  for (const SchemaObject& o : target.statements) {
    if (Error err = tx.Exec(ctx, o.sql).error()) {
      return Errorf("creating PostgreSQL object %s: %w", o.name, err);
    }
  }
  if (Error err = tx.Exec(ctx, kPostgresMetadataTableSQL).error()) {
    return Errorf("creating PostgreSQL object %s: %w", "pluvo_schema_metadata", err);
  }
  PLUVO_ASSIGN_OR_RETURN(std::string structure, PostgresStructureDigest(ctx, tx));
  return tx
      .Exec(ctx,
            "INSERT INTO quorvel_pluvo.pluvo_schema_metadata "
            "(singleton, version, baseline_digest, structure_digest) VALUES (1, ?, ?, ?)",
            kPostgresSchemaVersion, target.digest, structure)
      .error();
}

}  // namespace

Result<PostgresBaseline> PostgresBaselineAt(int64_t version) {
  // Rejects a version written by a newer program as well as zero and negative values, and keeps
  // the index below within the array.
  if (version < 1 || version > kPostgresSchemaVersion) {
    return Error("unsupported PostgreSQL version", ErrorKind::kConflict);
  }
  const Baselines& baselines = LoadBaselines();
  if (baselines.err) return baselines.err;
  return baselines.at[static_cast<size_t>(version - 1)];
}

// The rows are hashed as JSON so that field boundaries count: name "ab" with definition "c"
// differs from "a" with "bc". Key names, field order and the query text all shape the stored
// digest; altering any of them can make databases that were valid before fail validation.
Result<std::string> PostgresStructureDigest(const Context& ctx, sqldb::Handle& db) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<StructureRow> rows,
                         db.Select<StructureRow>(ctx, kStructureSQL));
  json::Writer w;
  w.BeginArray();
  for (const StructureRow& row : rows) {
    w.BeginObject();
    w.Key("Kind");
    w.String(row.kind);
    w.Key("Name");
    w.String(row.name);
    w.Key("Definition");
    w.String(row.definition);
    w.EndObject();
  }
  w.EndArray();
  // The writer reports its errors here, so a failed encoding never becomes a digest.
  PLUVO_ASSIGN_OR_RETURN(std::string text, std::move(w).Take());
  return crypto::Sha256Hex(text);
}

// Checks the recorded identity first and measures the catalogue only if that matches. The first
// failure means a different version or baseline, the second that objects were altered after the
// digest was stored.
Error ValidatePostgresVersion(const Context& ctx, sqldb::Handle& db, int64_t version,
                              std::string_view baseline_digest) {
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<MetadataRow> rows,
      db.Select<MetadataRow>(ctx,
                             "SELECT singleton, version, baseline_digest, structure_digest "
                             "FROM quorvel_pluvo.pluvo_schema_metadata"));
  // The size test comes first because the other tests read rows[0], which an empty result does not
  // have.
  if (rows.size() != 1 || rows[0].singleton != 1 || rows[0].version != version ||
      rows[0].baseline_digest != baseline_digest) {
    return UnsupportedBaseline();
  }
  PLUVO_ASSIGN_OR_RETURN(std::string measured, PostgresStructureDigest(ctx, db));
  if (measured != rows[0].structure_digest) {
    return Error("unsupported PostgreSQL structure; original data preserved", ErrorKind::kConflict);
  }
  return Error();
}

Result<int64_t> ValidateKnownPostgresSchema(const Context& ctx, sqldb::Handle& db) {
  // The stored version is only a claim at this point: it selects the baseline whose digest the row
  // must then carry.
  Result<int64_t> version = db.Get<int64_t>(
      ctx, "SELECT version FROM quorvel_pluvo.pluvo_schema_metadata WHERE singleton = 1");
  if (!version.ok()) {
    // A metadata table without its row is an unsupported database, not a query failure. Other
    // errors, such as a lost connection, are passed on unchanged.
    if (IsRecordNotFound(version.error())) return UnsupportedBaseline();
    return version.error();
  }
  PLUVO_ASSIGN_OR_RETURN(PostgresBaseline baseline, PostgresBaselineAt(*version));
  PLUVO_TRY(ValidatePostgresVersion(ctx, db, *version, baseline.digest));
  return *version;
}

namespace internal {

Error MigratePostgresWith(const Context& ctx, sqldb::Handle& tx, const config::DatabaseConfig& cfg,
                          std::string_view backup_dir, int64_t from_version,
                          const std::vector<SchemaObject>& statements,
                          std::string_view target_digest) {
  const int64_t to = kPostgresSchemaVersion;
  // Writers of every other instance stop here; readers, and the dump below, go on.
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> tables, tx.Select<std::string>(ctx, kTablesSQL));
  // SHARE mode conflicts with the lock that INSERT, UPDATE and DELETE take, but not with plain
  // reads. It is held until the transaction ends, so no row can change between the backup and the
  // commit.
  std::string lock = "LOCK TABLE " + strings::JoinStrings(tables, ", ") + " IN SHARE MODE";
  // SET LOCAL lasts until the end of this transaction, so the limit also covers locks requested by
  // the migration statements. Waiting longer than 10 seconds becomes an error instead of an
  // endless wait.
  PLUVO_TRY(tx.Exec(ctx, "SET LOCAL lock_timeout = '10s'").error());
  if (Error err = tx.Exec(ctx, lock).error()) {
    return OpaqueSchemaError(
        "cannot freeze PostgreSQL writes for migration; stop other application instances and "
        "retry",
        err);
  }

  auto backup_failed = [](const Error& err) {
    return Errorf("PostgreSQL migration backup failed; data unchanged: %w", err);
  };
  // Nothing in the schema has been altered up to the archive check, which is why these failures
  // can say that the data is unchanged.
  if (Error err = MkdirAll(backup_dir, 0700)) return backup_failed(err);
  // Going from version 1 to 2 gives "v1-v2-" plus six characters. mkdtemp replaces the X's in
  // place, so pattern afterwards holds the real directory name, and a retry gets a directory of
  // its own.
  std::string pattern = filepath::Join(backup_dir, Sprintf("v%d-v%d-XXXXXX", from_version, to));
  if (::mkdtemp(pattern.data()) == nullptr) {
    return backup_failed(SysError("mkdtemp", pattern, errno));
  }
  std::string archive = filepath::Join(pattern, "before.dump");
  // Must precede the migration statements: their changes would not be visible to the dump before
  // commit, and the exclusive locks that ALTER TABLE usually takes would block it while this
  // transaction waits for it.
  if (Error err = BackupPostgres(ctx, cfg, archive)) return backup_failed(err);

  // The archive must read back whole before anything changes.
  Result<PostgresToolCommand> check =
      PostgresToolWithoutDatabase("pg_restore", {"--file=/dev/null", archive});
  // Without a target database pg_restore turns the archive into SQL text, here written to
  // /dev/null, so the archive is read without touching any database. A command that could not be
  // built counts as a failed check too.
  Error checked = check.ok() ? RunPostgresTool(ctx, *check, -1, -1) : check.error();
  if (checked) {
    return OpaqueSchemaError("PostgreSQL migration archive validation failed; data unchanged",
                             checked);
  }

  // From here on the message names the archive, which stays on disk whether the migration succeeds
  // or fails.
  for (const SchemaObject& o : statements) {
    if (Error err = tx.Exec(ctx, o.sql).error()) {
      return OpaqueSchemaError(
          Sprintf("PostgreSQL v%d to v%d migration failed; backup retained at %s", from_version, to,
                  archive),
          err);
    }
  }
  // Measured inside the transaction, after the last statement, so it describes the new structure
  // although nothing is committed yet.
  PLUVO_ASSIGN_OR_RETURN(std::string structure, PostgresStructureDigest(ctx, tx));
  PLUVO_TRY(tx.Exec(ctx,
                    "UPDATE quorvel_pluvo.pluvo_schema_metadata SET version = ?, "
                    "baseline_digest = ?, structure_digest = ? WHERE singleton = 1",
                    to, target_digest, structure)
                .error());
  // Reads the row back and measures again. An UPDATE that matched no row raises no error, but it
  // would be caught here and returned as a failure.
  return ValidatePostgresVersion(ctx, tx, to, target_digest);
}

}  // namespace internal

Error MigratePostgres(const Context& ctx, sqldb::Handle& tx, const config::DatabaseConfig& cfg,
                      std::string_view backup_dir, int64_t from_version,
                      std::string_view target_digest) {
  PLUVO_ASSIGN_OR_RETURN(PostgresBaseline from, PostgresBaselineAt(from_version));
  PLUVO_ASSIGN_OR_RETURN(PostgresBaseline target, PostgresBaselineAt(kPostgresSchemaVersion));
  // Skips what the older version already has: with 12 statements in from and 15 in target, the
  // last 3 run. The subtraction is valid because both lists come from the same cumulative build.
  std::vector<SchemaObject> statements(
      target.statements.begin() + static_cast<ptrdiff_t>(from.statements.size()),
      target.statements.end());
  return internal::MigratePostgresWith(ctx, tx, cfg, backup_dir, from_version, statements,
                                       target_digest);
}

Error EnsurePostgresSchema(const Context& ctx, sqldb::DB& db, const config::DatabaseConfig& cfg,
                           std::string_view backup_dir) {
  // Loaded before the transaction opens, so unusable embedded files are reported without touching
  // the database.
  PLUVO_ASSIGN_OR_RETURN(PostgresBaseline target, PostgresBaselineAt(kPostgresSchemaVersion));
  return db.Transaction(
      ctx,
      [&](sqldb::Handle& tx) -> Error {
        // Has to be the first statement. A second instance waits here until the first commits or
        // rolls back, and read committed isolation gives its next query a fresh snapshot, so it
        // finds the finished schema instead of creating it again. The lock is released with the
        // transaction.
        PLUVO_TRY(tx.Exec(ctx, kPostgresAdvisoryLockSQL).error());
        PLUVO_TRY(tx.Exec(ctx, "CREATE SCHEMA IF NOT EXISTS quorvel_pluvo").error());
        PLUVO_ASSIGN_OR_RETURN(bool exists, MetadataExists(ctx, tx));
        if (exists) {
          // Validated against its own baseline, which for the current version is target's.
          PLUVO_ASSIGN_OR_RETURN(int64_t version, ValidateKnownPostgresSchema(ctx, tx));
          // The current version needs no further work, so a normal start writes nothing to the
          // tables.
          if (version == kPostgresSchemaVersion) return Error();
          return MigratePostgres(ctx, tx, cfg, backup_dir, version, target.digest);
        }
        // The schema may have existed before without the metadata table; it is accepted only if it
        // holds no objects.
        PLUVO_TRY(RequireEmptySchema(ctx, tx));
        return CreateSchema(ctx, tx, target);
      },
      sqldb::TxOptions{.isolation = sqldb::Isolation::kReadCommitted});
}

Error InspectPostgres(const Context& ctx, const config::DatabaseConfig& cfg,
                      PostgresInspection* inspection) {
  *inspection = PostgresInspection{};
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<sqldb::DB> db, OpenPostgres(ctx, cfg));
  // A lambda so that its early returns still lead to the Close below.
  auto inspect = [&]() -> Error {
    PLUVO_ASSIGN_OR_RETURN(bool exists, MetadataExists(ctx, *db));
    // An empty database is not an error: the result keeps version 0 and initialized false.
    if (!exists) return RequireEmptySchema(ctx, *db);
    inspection->initialized = true;
    Result<int64_t> version = db->Get<int64_t>(
        ctx, "SELECT version FROM quorvel_pluvo.pluvo_schema_metadata WHERE singleton = 1");
    // A missing row is for the validation below to describe.
    if (!version.ok() && !IsRecordNotFound(version.error())) return version.error();
    // Stored before validation, so a version this program does not support still appears in the
    // report next to the error.
    if (version.ok()) inspection->version = *version;
    Result<int64_t> known = ValidateKnownPostgresSchema(ctx, *db);
    if (!known.ok()) return Errorf("PostgreSQL inspection: %w", known.error());
    return Error();
  };
  Error err = inspect();
  Error closed = db->Close();
  // The inspection error wins; a failure to close is returned only when the inspection itself
  // succeeded.
  return err ? err : closed;
}

}  // namespace pluvo::repository
