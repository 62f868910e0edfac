/*
 * Parses legacy set names into versions, computes the schemas of the migrated legacy sets, and
 * tells whether a live database has one of them. Every name goes through one strict parser that
 * returns 0 for anything outside the lineage, and the callers turn that 0 into false or an error.
 * Recognition reads the database structure once and compares it with each candidate set; a caller
 * that gets true then runs the replacement step.
 */
#include "services/server/internal/repository/migrations/legacy_web.h"

#include <charconv>
#include <map>
#include <string>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/repository/migrations/expected_schema.h"
#include "services/server/internal/repository/migrations/roles.h"
#include "services/server/internal/repository/migrations/schema_sets.h"
#include "services/server/internal/repository/migrations/steps.h"
#include "services/server/internal/repository/schema_validate.h"

namespace pluvo::repository::migrations {

namespace {

constexpr int64_t kFirstLegacyVersion = 21;
constexpr int64_t kLastLegacyVersion = 24;

// The version after the prefix, or 0 when the rest is not a decimal number in range.
int64_t LegacyVersion(std::string_view set, std::string_view prefix) {
  if (!strings::HasPrefix(set, prefix)) return 0;
  std::string_view digits = set.substr(prefix.size());
  int64_t version = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  // The whole rest must be consumed: "22x" parses as 22 but stops at the x, so it gives 0. "-22"
  // does parse in full and is refused by the range check below.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  if (version < kFirstLegacyVersion || version > kLastLegacyVersion) return 0;
  return version;
}

}  // namespace

bool IsLegacyWebDirectory(std::string_view set) {
  // Only the spelling the files are embedded under: "legacy-web/v22", not "legacy-web/v022".
  int64_t version = LegacyVersion(set, kLegacyWebPrefix);
  // Printing the version back catches other spellings: "022" parses to 22, prints as "22" and so
  // differs.
  return version != 0 && set.substr(kLegacyWebPrefix.size()) == Sprintf("%d", version);
}

Result<std::vector<SchemaObject>> LegacyWebSchemaObjects(std::string_view set,
                                                         std::string_view role) {
  const int64_t version = LegacyVersion(set, kLegacyMigratedPrefix);
  if (version == 0) return Errorf("unsupported legacy Web schema %q", set);
  PLUVO_ASSIGN_OR_RETURN(std::vector<SchemaObject> objects, SchemaObjectsAt("migrated-v20", role));
  // That line's account changes came without the document change of 21: the objects of
  // migrated-v20 go straight through the transforms of the steps to 22 ... N+1.
  if (role != kRoleSettings) {
    // The transforms build on each other, so their order is fixed. Version 21 takes only this one;
    // version 23 takes this one and the next two.
    PLUVO_ASSIGN_OR_RETURN(objects, AccountSchemaV22(std::move(objects)));
    if (version >= 22) {
      PLUVO_ASSIGN_OR_RETURN(objects, AssetAccountSchemaV23(std::move(objects)));
    }
    if (version >= 23) {
      PLUVO_ASSIGN_OR_RETURN(objects, AgentAccountSchemaV24(std::move(objects)));
    }
  }
  // Outside the role block because settings changes here too; at 21 to 23 its objects stay those
  // of migrated-v20.
  if (version == 24) {
    PLUVO_ASSIGN_OR_RETURN(objects, GenerationAccountSchemaV25(std::move(objects), role));
  }
  return objects;
}

Result<bool> IsLegacyWebSchema(const Context& ctx, sqldb::Handle& db, std::string_view role,
                               int64_t version) {
  const std::vector<std::string> sets = LegacyWebDirectories(version);
  // Leaves before the database is read at all.
  if (sets.empty()) return false;
  PLUVO_ASSIGN_OR_RETURN(auto structure, ReadSchemaStructure(ctx, db));
  for (const std::string& set : sets) {
    PLUVO_ASSIGN_OR_RETURN(std::vector<SchemaObject> objects, SchemaObjectsAt(set, role));
    if (SchemaStructureMatches(structure, objects)) return true;
  }
  return false;
}

Error ApplyLegacyWebStep(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  return ApplyV20ToV21(ctx, tx, role);
}

}  // namespace pluvo::repository::migrations
