/*
 * Works out which migration steps lead from one schema version to another, runs them, and
 * fingerprints the material that defines them. MigrationStepSources names the documents behind
 * each step, MigrationSource finds their bytes, and MigrationPlanDigest hashes them in that order.
 * MigrateSchema takes its steps from MigrationChain and applies them on the caller's handle,
 * validating the schema before the first step and after each one. An error ends the run at once
 * and leaves undoing the work to the caller's transaction.
 */
#include "services/server/internal/repository/upgrade/plan.h"

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "services/server/internal/repository/migrations/frozen_files.h"
#include "services/server/internal/repository/migrations/legacy_web.h"
#include "services/server/internal/repository/migrations/schema_sets.h"
#include "services/server/internal/repository/migrations/step_definitions.h"
#include "services/server/internal/repository/schema_validate.h"

namespace pluvo::repository::upgrade {
namespace {

// The step's own definition comes first, then its files: 21 to 22 would start with
// "migrations_v21_v22".
std::vector<std::string> StepDocuments(int64_t from, int64_t to, std::vector<std::string> files) {
  std::vector<std::string> out{Sprintf("migrations_v%d_v%d", from, to)};
  for (std::string& f : files) out.push_back(std::move(f));
  return out;
}

std::vector<std::string> Snapshots(int64_t version) {
  return {Sprintf("testdata/schema-v%d/workspace.json", version),
          Sprintf("testdata/schema-v%d/settings.json", version)};
}

}  // namespace

const std::vector<std::vector<std::string>>& MigrationStepSources() {
  // Built once, on the first call. The order of the names is part of the result, because the
  // digest reads the documents in this order.
  static const std::vector<std::vector<std::string>> sources = [] {
    std::vector<std::vector<std::string>> out;
    for (const migrations::Step& step : migrations::Steps()) {
      std::vector<std::string> files;
      switch (step.from) {
        case 3:
          files = Snapshots(3);
          files.push_back("testdata/schema-v4-migration.json");
          break;
        // The steps from 4 and 5 list snapshots 5 and 6, whereas the default case uses the step's
        // starting version. Making them alike would feed other documents to the digest.
        case 4:
          files = Snapshots(5);
          break;
        case 5:
          files = Snapshots(6);
          break;
        case 6:
          files = {"workflow/canvas_media_v7"};
          for (std::string& s : Snapshots(7)) files.push_back(s);
          break;
        case 7:
          files = {"workflow/canvas_outputs_v8"};
          break;
        case 9:
          files = Snapshots(9);
          files.push_back("testdata/schema-v10-feishu.json");
          break;
        case 11:
          files = {"testdata/model-queues-v12.json"};
          for (std::string& s : Snapshots(11)) files.push_back(s);
          break;
        case 12:
          files = {"testdata/generation-cost-v13.json"};
          for (std::string& s : Snapshots(12)) files.push_back(s);
          break;
        case 18:
          files = {"testdata/library-v19.json"};
          for (std::string& s : Snapshots(18)) files.push_back(s);
          break;
        case 21:
          // The legacy lineage joins the chain here: its recognition and frozen schemas.
          files = Snapshots(21);
          files.push_back("migrations_legacy_web");
          // Four versions with two roles each add eight names, so this step ends up with twelve
          // documents, its own definition included.
          for (int64_t v = 21; v <= 24; ++v) {
            files.push_back(Sprintf("legacy-web/v%d/workspace.json", v));
            files.push_back(Sprintf("legacy-web/v%d/settings.json", v));
          }
          break;
        default:
          files = Snapshots(step.from);
      }
      out.push_back(StepDocuments(step.from, step.to, std::move(files)));
    }
    return out;
  }();
  return sources;
}

std::optional<std::string_view> MigrationSource(std::string_view name) {
  // Frozen files win; a name is looked up among the step definitions only when no frozen file has
  // it.
  if (std::optional<std::string_view> bytes = migrations::FrozenFile(name)) return bytes;
  // The code that defines a step, as the source files compiled into this build.
  return migrations::StepDefinition(name);
}

const std::string& MigrationPlanDigest() {
  static const std::string digest = [] {
    // Contents alone are hashed, as one continuous stream. Editing a listed document therefore
    // changes the digest, while renaming it does not.
    crypto::Sha256Stream sha;
    for (const std::vector<std::string>& docs : MigrationStepSources()) {
      for (const std::string& name : docs) {
        std::optional<std::string_view> bytes = MigrationSource(name);
        std::string_view data = bytes ? *bytes : std::string_view();
        sha.Update(data);
      }
    }
    return sha.HexDigest();
  }();
  return digest;
}

Result<std::vector<migrations::Step>> MigrationChain(int64_t from, int64_t to) {
  std::vector<migrations::Step> chain;
  int64_t v = from;
  // Equal versions skip the loop and give an empty chain, which is a success.
  while (v < to) {
    const migrations::Step* found = nullptr;
    for (const migrations::Step& step : migrations::Steps()) {
      // v < step.to makes every round advance, so the loop ends. step.to <= to forbids
      // overshooting: with a target of 12, a step from 11 to 13 is not taken.
      if (step.from == v && v < step.to && step.to <= to) {
        found = &step;
        break;
      }
    }
    if (found == nullptr) {
      return Errorf(
          "missing automatic migration from database version %d to %d; original data preserved", v,
          to);
    }
    chain.push_back(*found);
    v = found->to;
  }
  // The loop never passes the target, so the two differ here only when from was already above it,
  // as in 25 to 24.
  if (v != to) {
    return Errorf(
        "database downgrade from %d to %d requires a compatible release; original data "
        "preserved",
        from, to);
  }
  return chain;
}

Error MigrateSchema(const Context& ctx, sqldb::Handle& tx, std::string_view role, int64_t from,
                    int64_t to) {
  // The chain is settled before the database is touched, so a gap or a downgrade fails with
  // nothing changed.
  PLUVO_ASSIGN_OR_RETURN(std::vector<migrations::Step> chain, MigrationChain(from, to));
  // The steps assume the exact schema of their starting version, so a file that doesn't match is
  // turned away first. With from equal to to, this check is all that happens.
  PLUVO_TRY(ValidateSchema(ctx, tx, role, from, migrations::MigrationSchemaCatalog()));
  for (const migrations::Step& step : chain) {
    // A database of the legacy lineage takes the one change it lacks and is canonical at
    // the step's target afterwards; the check below accepts nothing else.
    PLUVO_ASSIGN_OR_RETURN(bool legacy, migrations::IsLegacyWebSchema(ctx, tx, role, step.from));
    PLUVO_TRY(legacy ? migrations::ApplyLegacyWebStep(ctx, tx, role) : step.apply(ctx, tx, role));
    PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> sets, migrations::SchemaDirectories(step.to));
    PLUVO_TRY(ValidateSchemaDirectories(ctx, tx, role, step.to, sets,
                                        migrations::MigrationSchemaCatalog()));
    PLUVO_TRY(CheckDatabaseIntegrity(ctx, tx));
    PLUVO_TRY(tx.Exec(ctx, Sprintf("PRAGMA user_version = %d", step.to)).error());
  }
  return Error();
}

Error CheckDatabaseIntegrity(const Context& ctx, sqldb::Handle& db) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> rows,
                         db.Select<std::string>(ctx, "PRAGMA integrity_check"));
  // SQLite reports a sound database as a single row "ok"; otherwise the rows describe problems.
  if (rows.size() != 1 || rows[0] != "ok") {
    return Error("database integrity check failed; original data preserved");
  }
  int64_t violations = 0;
  // integrity_check doesn't cover foreign keys, so they need a pass of their own. It gives one row
  // per violation, and no rows means success.
  PLUVO_TRY(db.ForEach(ctx, "PRAGMA foreign_key_check", [&](const sqldb::Row&) -> Error {
    ++violations;
    return Error();
  }));
  if (violations != 0) return Error("database foreign key check failed; original data preserved");
  return Error();
}

}  // namespace pluvo::repository::upgrade
