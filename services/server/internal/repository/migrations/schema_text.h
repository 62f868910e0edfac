// Edits of stored CREATE texts, made exactly as SQLite makes them, so that the expected
// schema of a migrated database compares equal to what the database holds.
//
//   // "... `updated_at` datetime NOT NULL,PRIMARY KEY (`id`))" becomes
//   // "... `updated_at` datetime NOT NULL, owner TEXT,PRIMARY KEY (`id`))":
//   PLUVO_ASSIGN_OR_RETURN(std::string sql, AddColumnText(table_sql, "owner TEXT"));
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/schema_file.h"

namespace pluvo::repository::migrations {

// The stored text after SQLite's ALTER TABLE ... ADD COLUMN with this definition: ", " and
// the definition go in front of the comma that opens the first table constraint
// (CONSTRAINT, PRIMARY KEY, UNIQUE, CHECK or FOREIGN KEY after the columns), or in front
// of the closing parenthesis when the table has none. Fails for a text that is not a
// CREATE TABLE statement with a column list.
[[nodiscard]] Result<std::string> AddColumnText(std::string_view sql, std::string_view definition);

// text with the first occurrence of from replaced by to; text itself when from is absent.
std::string ReplaceFirst(std::string_view text, std::string_view from, std::string_view to);

// The object of that name, or nullptr.
SchemaObject* FindObject(std::vector<SchemaObject>& objects, std::string_view name);
const SchemaObject* FindObject(const std::vector<SchemaObject>& objects, std::string_view name);

// Replaces the text of the named object by edit(old text); "missing frozen table %s" when
// the list has no such object.
Error EditObject(std::vector<SchemaObject>& objects, std::string_view name,
                 const std::function<Result<std::string>(std::string_view sql)>& edit);

}  // namespace pluvo::repository::migrations
