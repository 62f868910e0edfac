/*
 * Names the schema texts a database may be compared with and builds them on demand.
 * SchemaDirectories turns a version into set names, the fresh lineage first and the migrated one
 * second; SchemaObjectsAt turns a name and a role into objects. Frozen and current sets are read
 * from files, while a computed set starts at the frozen version 3 and has the steps' changes
 * applied in order, because later edits rewrite what earlier ones added. Built sets stay in a
 * mutex-guarded cache shared by all callers, and MigrationCatalog puts both functions behind the
 * SchemaCatalog interface.
 */
#include "services/server/internal/repository/migrations/schema_sets.h"

#include <charconv>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/repository/migrations/expected_schema.h"
#include "services/server/internal/repository/migrations/frozen_files.h"
#include "services/server/internal/repository/migrations/legacy_web.h"
#include "services/server/internal/repository/migrations/roles.h"
#include "services/server/internal/repository/migrations/schema_text.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::repository::migrations {

namespace {

constexpr std::string_view kMigratedPrefix = "migrated-v";

Result<std::vector<SchemaObject>> DirectoryObjects(std::string_view dir, std::string_view role) {
  // The current schema is the repository's own; the earlier ones are frozen here.
  if (dir == kCurrentSchemaSet) return DirectorySchemaObjects(dir, role, &EmbeddedSchemaObjects);
  return DirectorySchemaObjects(dir, role, &FrozenObjects);
}

void Append(std::vector<SchemaObject>& objects, std::vector<SchemaObject> more) {
  for (SchemaObject& o : more) objects.push_back(std::move(o));
}

// Replaces the object's text when the set has it; sets of the settings role lack it.
void ReplaceIfPresent(std::vector<SchemaObject>& objects, const SchemaObject& object) {
  if (SchemaObject* found = FindObject(objects, object.name)) found->sql = object.sql;
}

// The change that the step ending at version makes to the expected schema; false for the
// versions whose step changes data only.
Result<bool> ApplyMigratedChange(int64_t version, std::string_view role,
                                 std::vector<SchemaObject>& objects) {
  // BuildSchemaObjects has checked the role by now, so whatever is not settings is workspace or
  // combined, and both hold the workspace tables.
  const bool workspace = role != kRoleSettings;
  switch (version) {
    case 4: {
      PLUVO_ASSIGN_OR_RETURN(auto changed, FrozenObjects("testdata/schema-v4-migration.json"));
      for (const SchemaObject& o : changed) ReplaceIfPresent(objects, o);
      return true;
    }
    case 6:
      // True even for settings, where nothing is added: the answer says that the set migrated-v6
      // exists, not that this role's objects changed.
      if (workspace) Append(objects, FlowSnapshotObjectsV6());
      return true;
    case 9:
      for (std::string_view table : {"workflow_flow_runs", "workflow_flow_snapshots"}) {
        if (SchemaObject* o = FindObject(objects, table)) o->sql = FlowResourceDDL9(o->sql, table);
      }
      return true;
    case 10:
      if (workspace) {
        PLUVO_ASSIGN_OR_RETURN(auto feishu, FeishuSchemaV10());
        Append(objects, std::move(feishu));
      }
      return true;
    case 11:
      if (SchemaObject* o = FindObject(objects, "generation_plugin_executions")) {
        o->sql = strings::ReplaceAll(o->sql, kExecutionVersionCheckV2, kExecutionVersionCheckV3);
      }
      return true;
    case 13:
      if (workspace) {
        PLUVO_ASSIGN_OR_RETURN(auto cost, GenerationCostSchemaV13());
        Append(objects, std::move(cost));
      }
      return true;
    case 14:
      if (workspace) Append(objects, AgentMessageQueueObjectsV14());
      return true;
    case 15:
      if (workspace) {
        // The list is moved in and assigned back. After a failure it may be left empty, which goes
        // unseen because the error travels up and the list is dropped.
        PLUVO_ASSIGN_OR_RETURN(objects, ProjectStorageSchemaV15(std::move(objects)));
      }
      return true;
    case 16:
      if (workspace) objects.push_back(DocumentContentsV16());
      return true;
    case 17:
      if (workspace) {
        ReplaceIfPresent(objects, DocumentContentsV17());
        objects.push_back(DocumentFoldersV17());
      }
      return true;
    case 18:
      if (workspace) Append(objects, AssetLibraryObjectsV18());
      return true;
    case 19:
      if (workspace) {
        PLUVO_ASSIGN_OR_RETURN(objects, LibrarySchemaV19(std::move(objects)));
      }
      return true;
    case 20:
      if (workspace) {
        ReplaceIfPresent(objects, LibraryProjectAssetsV20());
        objects.push_back(LibraryProjectFolderAssetsV20());
      }
      return true;
    case 21:
      if (workspace) ReplaceIfPresent(objects, DocumentContentsV21());
      return true;
    case 22:
      if (workspace) {
        PLUVO_ASSIGN_OR_RETURN(objects, AccountSchemaV22(std::move(objects)));
      }
      return true;
    case 23:
      if (workspace) {
        PLUVO_ASSIGN_OR_RETURN(objects, AssetAccountSchemaV23(std::move(objects)));
      }
      return true;
    case 24:
      if (workspace) {
        PLUVO_ASSIGN_OR_RETURN(objects, AgentAccountSchemaV24(std::move(objects)));
      }
      return true;
    case 25: {
      // From 25 on the function gets the role itself and decides what applies to it, so there is
      // no workspace test here.
      PLUVO_ASSIGN_OR_RETURN(objects, GenerationAccountSchemaV25(std::move(objects), role));
      return true;
    }
    case 26: {
      PLUVO_ASSIGN_OR_RETURN(objects, GenerationStreamPiecesSchemaV26(std::move(objects), role));
      return true;
    }
    case 27: {
      PLUVO_ASSIGN_OR_RETURN(objects, DocumentListingIndexSchemaV27(std::move(objects), role));
      return true;
    }
    case 28: {
      PLUVO_ASSIGN_OR_RETURN(objects,
                             DocumentSectionStatusIndexSchemaV28(std::move(objects), role));
      return true;
    }
    case 29: {
      PLUVO_ASSIGN_OR_RETURN(objects, LibraryMetadataQueueSchemaV29(std::move(objects), role));
      return true;
    }
    case 30: {
      PLUVO_ASSIGN_OR_RETURN(objects,
                             DocumentSectionVersionIndexSchemaV30(std::move(objects), role));
      return true;
    }
    default:
      return false;
  }
}

Result<std::vector<SchemaObject>> MigratedObjects(std::string_view set, int64_t version,
                                                  std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<SchemaObject> objects,
                         DirectoryObjects("testdata/schema-v3", role));
  // Holds the answer of the last step alone. For migrated-v5, step 4 sets it to true and step 5
  // back to false, so the name is refused: version 5 has the schema of migrated-v4. For
  // migrated-v6 the last answer is true and the list is returned.
  bool computed = false;
  for (int64_t v = kFirstMigrationSourceVersion + 1; v <= version; ++v) {
    PLUVO_ASSIGN_OR_RETURN(computed, ApplyMigratedChange(v, role, objects));
  }
  if (!computed) return Errorf("unknown schema set %q", set);
  return objects;
}

// SchemaObjectsAt, built afresh.
Result<std::vector<SchemaObject>> BuildSchemaObjects(std::string_view set, std::string_view role) {
  // Comes before any look at the set name, so a bad role fails in the same way for each kind of
  // set and never reaches the builders.
  PLUVO_TRY(CheckDatabaseRole(role));
  if (strings::HasPrefix(set, kMigratedPrefix)) {
    std::string_view digits = set.substr(kMigratedPrefix.size());
    int64_t version = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
    // Both tests are needed: "migrated-vx" fails to parse, while "migrated-v9x" parses as 9 and is
    // caught because the end pointer stops before the x.
    if (ec != std::errc() || end != digits.data() + digits.size() ||
        version <= kFirstMigrationSourceVersion || version > kCurrentSchemaVersion) {
      return Errorf("unknown schema set %q", set);
    }
    return MigratedObjects(set, version, role);
  }
  if (strings::HasPrefix(set, kLegacyMigratedPrefix)) return LegacyWebSchemaObjects(set, role);
  if (set == kCurrentSchemaSet || IsLegacyWebDirectory(set)) return DirectoryObjects(set, role);
  if (strings::HasPrefix(set, "testdata/schema-v")) {
    std::string_view digits = set.substr(std::string_view("testdata/schema-v").size());
    int64_t version = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
    // Printing the number again refuses other spellings: "07" parses as 7, prints as "7" and does
    // not match. Version 4 has no frozen schema, and the current version goes by the name in
    // kCurrentSchemaSet, so both are excluded.
    if (ec == std::errc() && end == digits.data() + digits.size() &&
        version >= kFirstMigrationSourceVersion && version < kCurrentSchemaVersion &&
        version != 4 && Sprintf("%d", version) == digits) {
      return DirectoryObjects(set, role);
    }
  }
  return Errorf("unknown schema set %q", set);
}

}  // namespace

Result<std::vector<SchemaObject>> SchemaObjectsAt(std::string_view set, std::string_view role) {
  // A set never changes while the process runs, and each open validates against the same
  // few; the computed ones replay every step's change from version 3. Only sets that exist
  // are kept, so the cache holds at most every set of every role.
  using Key = std::pair<std::string, std::string>;
  static std::mutex mu;
  static std::map<Key, std::vector<SchemaObject>> built;
  Key key{std::string(set), std::string(role)};
  {
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = built.find(key); it != built.end()) return it->second;
  }
  // Built without the lock, so a slow set does not hold up readers of others. Two threads may
  // build the same one at once; emplace then keeps the first and drops the second, which is equal.
  // A failed build returns here and leaves no entry.
  PLUVO_ASSIGN_OR_RETURN(std::vector<SchemaObject> objects, BuildSchemaObjects(set, role));
  std::lock_guard<std::mutex> lock(mu);
  built.emplace(std::move(key), objects);
  return objects;
}

Result<std::vector<std::string>> SchemaDirectories(int64_t version) {
  auto frozen = [](int64_t v) { return Sprintf("testdata/schema-v%d", v); };
  auto migrated = [](int64_t v) { return Sprintf("migrated-v%d", v); };
  switch (version) {
    case 3:
      return std::vector<std::string>{frozen(3)};
    case 4:
    case 5:
      // Step 5 changes data only, so a migrated database still has the schema of 4; a database at
      // 4 is offered the frozen set of 5, for want of one of its own.
      return std::vector<std::string>{frozen(5), migrated(4)};
    case 6:
    case 7:
    case 8:
      // Steps 7 and 8 leave the schema alone, so the computed set stays at 6 while the frozen name
      // follows the version.
      return std::vector<std::string>{frozen(version), migrated(6)};
    case 9:
    case 10:
    case 11:
      return std::vector<std::string>{frozen(version), migrated(version)};
    case 12:
      return std::vector<std::string>{frozen(12), migrated(11)};
    // When the current version rises, the former one falls to the default branch and is then
    // looked for under testdata, so its schema has to be frozen there first.
    case kCurrentSchemaVersion:
      return std::vector<std::string>{std::string(kCurrentSchemaSet),
                                      migrated(kCurrentSchemaVersion)};
    default:
      if (version >= 13 && version < kCurrentSchemaVersion) {
        return std::vector<std::string>{frozen(version), migrated(version)};
      }
      return Errorf("unsupported database version %d; original data preserved", version);
  }
}

namespace {

class MigrationCatalog final : public SchemaCatalog {
 public:
  Result<std::vector<std::string>> Directories(int64_t version) const override {
    return SchemaDirectories(version);
  }
  Result<std::vector<SchemaObject>> ObjectsAt(std::string_view set,
                                              std::string_view role) const override {
    return SchemaObjectsAt(set, role);
  }
};

}  // namespace

const SchemaCatalog& MigrationSchemaCatalog() {
  // Built on the first call, which C++ makes thread-safe, and kept until the process ends, so the
  // reference can be held.
  static const MigrationCatalog catalog;
  return catalog;
}

}  // namespace pluvo::repository::migrations
