// The PostgreSQL application schema "quorvel_pluvo": created in an empty database,
// recognised by two digests in its metadata table, migrated from an earlier version
// behind a verified backup, and refused when it is anything else. The statements of
// version n are those of the embedded files postgres/v1.json up to postgres/vn.json.
//
//   PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<sqldb::DB> db, repository::OpenPostgres(ctx, cfg));
//   PLUVO_TRY(repository::EnsurePostgresSchema(ctx, *db, cfg, backups_dir));
//
//   repository::PostgresInspection state;
//   pluvo::Error err = repository::InspectPostgres(ctx, cfg, &state);   // for describe-database
//
// Every change runs in one transaction under one advisory lock shared by all server
// instances, so setup, migration and restore never overlap; a failure leaves the schema
// as it was. The versions are the registered steps of schema_steps.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/config/database_config.h"
#include "services/server/internal/repository/postgres/schema_steps.h"
#include "services/server/internal/repository/schema_file.h"

namespace pluvo::repository {

// One key for every server instance that shares a database.
inline constexpr int64_t kPostgresAdvisoryLockKey = 7164083201720;
inline constexpr char kPostgresAdvisoryLockSQL[] = "SELECT pg_advisory_xact_lock(7164083201720)";
// Part of every baseline digest: its text must never change.
inline constexpr char kPostgresMetadataTableSQL[] =
    "CREATE TABLE pluvo_schema_metadata (singleton bigint PRIMARY KEY CHECK(singleton=1), "
    "version bigint NOT NULL, baseline_digest text NOT NULL, structure_digest text NOT NULL)";

// What describe-database reports of a PostgreSQL database.
struct PostgresInspection {
  std::string driver = "postgres";
  int64_t version = 0;  // 0 until initialised
  int64_t target = kPostgresSchemaVersion;
  bool initialized = false;  // the metadata table exists

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("driver", &PostgresInspection::driver),
                      json::Field("version", &PostgresInspection::version),
                      json::Field("target", &PostgresInspection::target),
                      json::Field("initialized", &PostgresInspection::initialized));
};

// The statements of a version and its baseline digest: SHA-256 (lowercase hex) of the raw
// bytes of the statement files up to that version followed by kPostgresMetadataTableSQL.
struct PostgresBaseline {
  std::vector<SchemaObject> statements;
  std::string digest;
};

// Versions 1 to kPostgresSchemaVersion; any other is "unsupported PostgreSQL version".
[[nodiscard]] Result<PostgresBaseline> PostgresBaselineAt(int64_t version);

// Creates the schema in an empty database, migrates an earlier version (backing up into a
// new directory below backup_dir first) and validates the current one; anything else is
// refused with "unrecognized PostgreSQL structure; original data preserved" or a validation
// failure.
[[nodiscard]] Error EnsurePostgresSchema(const Context& ctx, sqldb::DB& db,
                                         const config::DatabaseConfig& cfg,
                                         std::string_view backup_dir);

// Opens the database, fills *inspection and validates what it finds (without changing
// anything); the pool is closed again. *inspection holds what was learnt even on failure.
[[nodiscard]] Error InspectPostgres(const Context& ctx, const config::DatabaseConfig& cfg,
                                    PostgresInspection* inspection);

// SHA-256 (lowercase hex) of the schema's catalogue rows: columns, constraints, indexes,
// triggers, functions and relations, so it changes with the structure and not with rows.
[[nodiscard]] Result<std::string> PostgresStructureDigest(const Context& ctx, sqldb::Handle& db);

// The stored version after checking it against its baseline and structure digests.
[[nodiscard]] Result<int64_t> ValidateKnownPostgresSchema(const Context& ctx, sqldb::Handle& db);

// Exactly one metadata row {1, version, baseline_digest, the measured structure digest}.
[[nodiscard]] Error ValidatePostgresVersion(const Context& ctx, sqldb::Handle& db, int64_t version,
                                            std::string_view baseline_digest);

// Inside the transaction of EnsurePostgresSchema: brings an earlier version to
// kPostgresSchemaVersion.
[[nodiscard]] Error MigratePostgres(const Context& ctx, sqldb::Handle& tx,
                                    const config::DatabaseConfig& cfg, std::string_view backup_dir,
                                    int64_t from_version, std::string_view target_digest);

namespace internal {
// MigratePostgres with the statements to run given.
Error MigratePostgresWith(const Context& ctx, sqldb::Handle& tx, const config::DatabaseConfig& cfg,
                          std::string_view backup_dir, int64_t from_version,
                          const std::vector<SchemaObject>& statements,
                          std::string_view target_digest);
}  // namespace internal

}  // namespace pluvo::repository
