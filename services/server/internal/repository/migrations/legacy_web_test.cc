// The legacy lineage at 21 to 24: the frozen documents under legacy-web/ and how they are
// derived, the computed legacy sets, and the recognition on real databases.
//
// The frozen documents are derived, not written by hand: a database of that line created at
// N has every change of canonical version N+1 except the version-21 change of
// document_contents, so each document is the created schema of N+1 with the objects that
// version 21 changed put back as version 20 created them. Run this test with
// PLUVO_WRITE_LEGACY_WEB=1 to write the derived documents into the source tree; without it
// the test fails when the checked-in files differ from the derivation.
#include "services/server/internal/repository/migrations/legacy_web.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "packages/base/env.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/migrations/expected_schema.h"
#include "services/server/internal/repository/migrations/frozen_files.h"
#include "services/server/internal/repository/migrations/migration_test_support.h"
#include "services/server/internal/repository/migrations/schema_text.h"
#include "services/server/internal/repository/schema_catalog.h"

namespace pluvo::repository::migrations {
namespace {

using testing::CreateDatabaseAt;
using testing::TestDatabase;

const char* const kFiles[] = {"workspace.json", "settings.json"};
const char* const kRoles[] = {"workspace", "settings", "combined"};

std::map<std::string, std::string> ByName(const std::vector<SchemaObject>& objects) {
  std::map<std::string, std::string> out;
  for (const SchemaObject& o : objects) out[o.name] = o.sql;
  return out;
}

// A schema file in the form of the frozen files: a JSON array indented by two, one object
// {"Name", "SQL"} per schema object, and a final line break.
std::string SchemaFileText(const std::vector<SchemaObject>& objects) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const SchemaObject& o : objects) array.push_back({{"Name", o.name}, {"SQL", o.sql}});
  return array.dump(2) + "\n";
}

// The created schema of canonical version N+1 with the version-21 change undone.
Result<std::string> DeriveLegacyDocument(int64_t version, std::string_view file) {
  Result<std::vector<SchemaObject>> next =
      FrozenObjects(Sprintf("testdata/schema-v%d/%s", version + 1, file));
  if (!next.ok()) return next.error();
  PLUVO_ASSIGN_OR_RETURN(auto v20, FrozenObjects(Sprintf("testdata/schema-v20/%s", file)));
  PLUVO_ASSIGN_OR_RETURN(auto v21, FrozenObjects(Sprintf("testdata/schema-v21/%s", file)));
  const auto before = ByName(v20);
  const auto after = ByName(v21);
  std::vector<SchemaObject> out;
  for (const SchemaObject& o : *next) {
    auto was = before.find(o.name);
    auto became = after.find(o.name);
    if (became != after.end() && was == before.end()) continue;  // created by 21
    if (became != after.end() && was->second != became->second) {
      // Undoing is well defined only while no later version touched the object again.
      if (o.sql != became->second) return Errorf("%s changed again after version 21", o.name);
      out.push_back({o.name, was->second});
      continue;
    }
    out.push_back(o);
  }
  const auto kept = ByName(*next);
  for (const SchemaObject& o : v20) {
    if (after.count(o.name)) continue;
    if (kept.count(o.name)) return Errorf("%s was created again after version 21", o.name);
    out.push_back(o);  // dropped by 21
  }
  return SchemaFileText(out);
}

TEST(LegacyWebDocumentsTest, DerivedFromTheNextCanonicalSchemaWithoutTheDocumentChange) {
  // The writer gives the frozen files' own bytes back, so derived files share their form.
  for (int64_t v = 21; v <= 24; ++v) {
    for (const char* file : kFiles) {
      const std::string name = Sprintf("testdata/schema-v%d/%s", v, file);
      EXPECT_EQ(SchemaFileText(*FrozenObjects(name)), *FrozenFile(name)) << name;
    }
  }
  const bool write = LookupEnv("PLUVO_WRITE_LEGACY_WEB").value_or("") == "1";
  for (int64_t v = 21; v <= 24; ++v) {
    for (const char* file : kFiles) {
      const std::string name = Sprintf("legacy-web/v%d/%s", v, file);
      SCOPED_TRACE(name);
      Result<std::string> derived = DeriveLegacyDocument(v, file);
      PLUVO_ASSERT_OK(derived);
      if (write) {
        std::ofstream(std::string(PLUVO_MIGRATIONS_SOURCE_DIR).append("/").append(name),
                      std::ios::binary)
            << *derived;
        continue;
      }
      std::optional<std::string_view> embedded = FrozenFile(name);
      ASSERT_TRUE(embedded.has_value());
      EXPECT_TRUE(*embedded == *derived) << "rerun with PLUVO_WRITE_LEGACY_WEB=1 and rebuild";
    }
  }
}

// Both legacy sets of N, with document_contents rebuilt as step 20→21 rebuilds it, are a
// canonical set of N+1 (the frozen set for legacy-web, the migrated one for
// legacy-migrated), and neither is a canonical set of N for a role with workspace tables.
TEST(LegacySetsTest, TheDocumentRebuildMakesThemCanonicalAtTheNextVersion) {
  for (int64_t v = 21; v <= 24; ++v) {
    for (const char* role : kRoles) {
      const std::string next_frozen = Sprintf("testdata/schema-v%d", v + 1);
      const std::pair<std::string, std::string> pairs[] = {
          {Sprintf("legacy-web/v%d", v), next_frozen},
          {Sprintf("legacy-migrated-v%d", v), Sprintf("migrated-v%d", v + 1)},
      };
      for (const auto& [legacy_set, canonical_set] : pairs) {
        SCOPED_TRACE(legacy_set + " " + role);
        Result<std::vector<SchemaObject>> legacy = SchemaObjectsAt(legacy_set, role);
        PLUVO_ASSERT_OK(legacy);
        Result<std::vector<SchemaObject>> canonical = SchemaObjectsAt(canonical_set, role);
        PLUVO_ASSERT_OK(canonical);
        std::vector<SchemaObject> rebuilt = *legacy;
        if (SchemaObject* o = FindObject(rebuilt, "document_contents")) {
          EXPECT_EQ(o->sql, DocumentContentsV17().sql);  // the check of 17 to 20
          o->sql = DocumentContentsV21().sql;
        }
        EXPECT_EQ(ByName(rebuilt), ByName(*canonical));
        EXPECT_EQ(rebuilt.size(), canonical->size());
        if (std::string(role) == "settings") continue;
        for (const std::string& set : *SchemaDirectories(v)) {
          EXPECT_NE(ByName(*legacy), ByName(*SchemaObjectsAt(set, role))) << set;
        }
      }
    }
  }
}

TEST(LegacySetsTest, NamesAndErrors) {
  struct DirectoriesCase {
    int64_t version;
    std::vector<std::string> sets;
  };
  const DirectoriesCase directories[] = {
      {20, {}},
      {21, {"legacy-web/v21", "legacy-migrated-v21"}},
      {24, {"legacy-web/v24", "legacy-migrated-v24"}},
      {25, {}},
      {3, {}},
  };
  for (const DirectoriesCase& c : directories) {
    EXPECT_EQ(LegacyWebDirectories(c.version), c.sets) << c.version;
  }

  // A computed name outside 21 to 24 is refused with its own text, also through the lookup.
  for (const char* set : {"legacy-migrated-v20", "legacy-migrated-v25", "legacy-migrated-v",
                          "legacy-migrated-vx", "legacy-migrated-v22x", "legacy-migrated-v-22"}) {
    const std::string want = Sprintf("unsupported legacy Web schema %q", set);
    Result<std::vector<SchemaObject>> direct = LegacyWebSchemaObjects(set, "workspace");
    ASSERT_FALSE(direct.ok()) << set;
    EXPECT_EQ(direct.error().Message(), want);
    Result<std::vector<SchemaObject>> looked_up = SchemaObjectsAt(set, "workspace");
    ASSERT_FALSE(looked_up.ok()) << set;
    EXPECT_EQ(looked_up.error().Message(), want);
  }
  // Frozen names exist only for the versions of that line, in their one spelling.
  for (const char* set : {"legacy-web/v20", "legacy-web/v25", "legacy-web/v022", "legacy-web/22",
                          "legacy-web/v22/"}) {
    EXPECT_FALSE(SchemaObjectsAt(set, "workspace").ok()) << set;
  }
  EXPECT_FALSE(SchemaObjectsAt("legacy-migrated-v22", "other").ok());
  EXPECT_FALSE(SchemaObjectsAt("legacy-web/v22", "").ok());
}

// Recognition is by complete structure: each legacy set of the version for the role, never
// a canonical database, never a near miss, never at another version.
TEST(IsLegacyWebSchemaTest, CompleteStructuralMatchOnly) {
  struct Case {
    std::string set;
    int64_t created_at;  // the user_version written
    int64_t asked_at;
    std::string role;
    std::string extra;  // one more statement after creation
    bool legacy;
  };
  const std::vector<Case> cases = {
      {"legacy-web/v22", 22, 22, "workspace", "", true},
      {"legacy-migrated-v22", 22, 22, "workspace", "", true},
      {"legacy-web/v21", 21, 21, "combined", "", true},
      {"legacy-migrated-v23", 23, 23, "combined", "", true},
      {"legacy-web/v24", 24, 24, "settings", "", true},
      {"legacy-migrated-v24", 24, 24, "workspace", "", true},
      {"testdata/schema-v22", 22, 22, "workspace", "", false},
      {"migrated-v23", 23, 23, "workspace", "", false},
      {"testdata/schema-v24", 24, 24, "settings", "", false},
      // The same structure asked about at a version outside the lineage.
      {"legacy-web/v22", 22, 20, "workspace", "", false},
      {"legacy-web/v24", 24, 25, "workspace", "", false},
      // One index more, and the structure is no longer that of the legacy line.
      {"legacy-web/v22", 22, 22, "workspace", "CREATE INDEX stray ON projects(name)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set + " " + c.role + " " + std::to_string(c.asked_at) + " " + c.extra);
    TestDatabase t;
    PLUVO_ASSERT_OK(CreateDatabaseAt(t.ctx(), t.db(), c.set, c.role, c.created_at));
    if (!c.extra.empty()) {
      PLUVO_ASSERT_OK(t.Exec(c.extra));
    }
    Result<bool> legacy = IsLegacyWebSchema(t.ctx(), t.db(), c.role, c.asked_at);
    PLUVO_ASSERT_OK(legacy);
    EXPECT_EQ(*legacy, c.legacy);
  }
}

// The source check at 21 to 24 accepts both legacy sets; the check after a step to that
// version (the canonical sets of the target) does not.
TEST(LegacySetsTest, AcceptedAsASourceNotAsAStepTarget) {
  for (int64_t v = 21; v <= 24; ++v) {
    for (const std::string& set : LegacyWebDirectories(v)) {
      for (const char* role : {"workspace", "combined"}) {
        SCOPED_TRACE(set + " " + role);
        TestDatabase t;
        PLUVO_ASSERT_OK(CreateDatabaseAt(t.ctx(), t.db(), set, role, v));
        Error source = ValidateSchema(t.ctx(), t.db(), role, v, MigrationSchemaCatalog());
        PLUVO_EXPECT_OK(source);
        Error target = ValidateSchemaDirectories(t.ctx(), t.db(), role, v, *SchemaDirectories(v),
                                                 MigrationSchemaCatalog());
        EXPECT_EQ(target.Message(),
                  Sprintf("unsupported database structure for %s version %d; original data "
                          "preserved",
                          role, v));
        // Nor is it a source of another version.
        Error other =
            ValidateSchema(t.ctx(), t.db(), role, v == 24 ? 23 : v + 1, MigrationSchemaCatalog());
        EXPECT_TRUE(Is(other, ErrUnsupportedDatabaseStructure())) << other.Message();
      }
    }
  }
}

}  // namespace
}  // namespace pluvo::repository::migrations
