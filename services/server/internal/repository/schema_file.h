// The embedded schema files: each a JSON array of {"Name", "SQL"} objects, one per table,
// index, trigger or view, with the exact CREATE statement SQLite keeps for it. One file
// drives both the creation of a new database and the validation of an existing one.
//
//   PLUVO_ASSIGN_OR_RETURN(auto objects,
//                          repository::EmbeddedSchemaObjects("schema/workspace.json"));
//   for (const repository::SchemaObject& o : objects) { ... o.name ... o.sql ... }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/base/result.h"

namespace pluvo::repository {

struct SchemaObject {
  std::string name;
  std::string sql;
};

// Parses a schema file; anything but an array of objects with exactly the text fields
// "Name" and "SQL" is an error.
Result<std::vector<SchemaObject>> ParseSchemaObjects(std::string_view json);

// The objects of an embedded schema file, by its path below this directory. Each file is
// parsed once: every open creates or validates from the same files.
Result<std::vector<SchemaObject>> EmbeddedSchemaObjects(std::string_view file);

}  // namespace pluvo::repository
