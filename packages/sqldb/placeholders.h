// Placeholder rewriting. Statements are written with "?" for every parameter; a list
// parameter written as "IN ?" expands to "IN (?, ?, ?)" (an empty list to "IN (NULL)",
// which matches nothing), and each placeholder is then spelled the dialect's way. A "?"
// inside a string literal, a quoted identifier or a comment is left alone.
//
//   sqldb::Args args = sqldb::MakeArgs(project_id, std::vector<std::string>{"a", "b"});
//   std::string sql;
//   PLUVO_TRY(sqldb::RewritePlaceholders(sqldb::PostgresDialect(),
//       "SELECT id FROM documents WHERE project_id = ? AND id IN ?", &args, &sql));
//   // sql: "... project_id = $1 AND id IN ($2, $3)"; args: project_id, "a", "b"
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/sqldb/dialect.h"
#include "packages/sqldb/value.h"

namespace pluvo::sqldb {

// Whether RewritePlaceholders would change anything for these arguments.
bool NeedsRewrite(const Dialect& dialect, std::span<const Value> args);

// Rewrites sql into *out and the arguments, list items flattened, into *flat (moved out
// of args). Fails when the number of placeholders differs from the number of arguments or
// a list holds a list.
Error RewritePlaceholders(const Dialect& dialect, std::string_view sql, std::span<Value> args,
                          std::string* out, Args* flat);
// The same, replacing *args by the flattened arguments.
Error RewritePlaceholders(const Dialect& dialect, std::string_view sql, Args* args,
                          std::string* out);

}  // namespace pluvo::sqldb
