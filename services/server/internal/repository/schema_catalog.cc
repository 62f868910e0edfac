/*
 * Turns a set name and a role into the ordered list of objects a database must hold. The catalog
 * class only guards the version and the set name; DirectorySchemaObjects does the assembly through
 * whatever reader it is given, here the embedded files.
 */
#include "services/server/internal/repository/schema_catalog.h"

#include <set>

#include "packages/base/format.h"
#include "services/server/internal/config/database_config.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::repository {

namespace {

class CurrentCatalog final : public SchemaCatalog {
 public:
  Result<std::vector<std::string>> Directories(int64_t version) const override {
    if (version != kCurrentSchemaVersion) {
      return Errorf("unsupported database version %d; original data preserved", version);
    }
    return std::vector<std::string>{std::string(kCurrentSchemaSet)};
  }

  Result<std::vector<SchemaObject>> ObjectsAt(std::string_view set,
                                              std::string_view role) const override {
    if (set != kCurrentSchemaSet) return Errorf("unknown schema set %q", set);
    return DirectorySchemaObjects(set, role, EmbeddedSchemaObjects);
  }
};

}  // namespace

const SchemaCatalog& CurrentSchemaCatalog() {
  // Built on the first call, once even with concurrent callers, and kept until the process ends,
  // so the reference can be held or used as a default argument.
  static const CurrentCatalog catalog;
  return catalog;
}

Error CheckDatabaseRole(std::string_view role) {
  if (role == config::kDatabaseRoleWorkspace || role == config::kDatabaseRoleSettings ||
      role == config::kDatabaseRoleCombined) {
    return Error();
  }
  return Errorf("unknown database role %q", role);
}

Result<std::vector<SchemaObject>> DirectorySchemaObjects(std::string_view dir,
                                                         std::string_view role,
                                                         const SchemaFileReader& read) {
  PLUVO_TRY(CheckDatabaseRole(role));
  std::vector<SchemaObject> out = {
      {std::string(kSchemaMetadataName), std::string(kSchemaMetadataSQL)}};
  std::vector<std::string_view> files;
  // Each condition excludes only the opposite role, so "combined" passes both and gets the
  // workspace objects first.
  if (role != config::kDatabaseRoleSettings) files.push_back("workspace.json");
  if (role != config::kDatabaseRoleWorkspace) files.push_back("settings.json");
  for (std::string_view file : files) {
    PLUVO_ASSIGN_OR_RETURN(std::vector<SchemaObject> objects,
                           read(std::string(dir) + "/" + std::string(file)));
    for (SchemaObject& o : objects) out.push_back(std::move(o));
  }
  // The views point into the strings of out, so out must not grow or change while names is in use.
  // Since the metadata table is already in out, a file that lists schema_metadata again is refused
  // too.
  std::set<std::string_view> names;
  for (const SchemaObject& o : out) {
    if (!names.insert(o.name).second) {
      return Errorf("schema set %s for role %s names %s twice", dir, role, o.name);
    }
  }
  return out;
}

}  // namespace pluvo::repository
