// A new SQLite database file written from an image made at build time instead of
// executing every CREATE statement: SQLite spends tens of milliseconds parsing and
// building some three hundred schema objects, the largest part of a first start.
//
//   if (!schemaimage::PlaceSchemaImage(path, role, kCurrentSchemaVersion, objects)) {
//     ...open and create the schema statement by statement, as always...
//   }
#pragma once

#include <cstdint>
#include <functional>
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

// The objects a new file must hold; nothing when they cannot be had.
using ObjectsSource = std::function<std::optional<std::vector<SchemaObject>>()>;

// The same, with the objects asked for only once path is known to be absent and worked out
// while the build's image of role at version is written and synced: a first start need not
// wait for the one and then the other. The image is placed only when it holds them.
bool PlaceSchemaImage(const std::string& path, std::string_view role, int64_t version,
                      const ObjectsSource& objects);

}  // namespace pluvo::repository::schemaimage
