// A new SQLite database file written from an image made at build time instead of
// executing every CREATE statement: SQLite spends tens of milliseconds parsing and
// building some three hundred schema objects, the largest part of a first start.
//
//   if (!schemaimage::PlaceSchemaImage(path, role, kCurrentSchemaVersion, objects)) {
//     ...open and create the schema statement by statement, as always...
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/server/internal/repository/schema_file.h"

namespace pluvo::repository::schemaimage {

// The packed image (schemaimage/codec.h) of a new database of role at version holding
// exactly objects (in order), or nothing when this build carries no image of those.
std::optional<std::string_view> ImageFor(std::string_view role, int64_t version,
                                         const std::vector<SchemaObject>& objects);

// Creates the database file path from its image when path does not exist yet: the bytes
// are written and synced beside it, moved into place only while path is still absent (a
// file another process made meanwhile is never replaced), and the directory is synced.
// True when the file was placed. False when it or a journal of it exists, when there is no
// image, or when anything fails; nothing is left behind then, and the caller creates the
// schema as before.
bool PlaceSchemaImage(const std::string& path, std::string_view role, int64_t version,
                      const std::vector<SchemaObject>& objects);

}  // namespace pluvo::repository::schemaimage
