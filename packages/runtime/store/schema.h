// The runtime state database's schema and the making of a new state file, shared by the
// store and the build-time tool that records the image of a new file.
//
//   PLUVO_TRY(internal::BuildStoreFile(path));   // an empty file at path becomes a new one
//   internal::BuiltStoreImage();                 // the bytes the tool recorded
#pragma once

#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/sqldb/db.h"

namespace pluvo::runtime::store::internal {

// Creates the schema on a new, empty file, or checks the version and every definition of an
// existing one.
[[nodiscard]] Error PrepareSchema(const Context& ctx, sqldb::Handle& tx);

// The connection string of the state file at path (or ":memory:") with its pragmas.
[[nodiscard]] Result<std::string> ConnectionString(std::string_view path);

// Makes the empty file at path a new state file, in WAL mode with its log folded in, without
// syncing anything.
[[nodiscard]] Error BuildStoreFile(const std::string& path);

// The bytes BuildStoreFile leaves, as the build's tool recorded them.
[[nodiscard]] std::string_view BuiltStoreImage();

}  // namespace pluvo::runtime::store::internal
