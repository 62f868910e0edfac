// The compact form of an empty database file that ships in the binary, and the text that
// ties an image to the schema objects it was made from.
//
// A new database holds one page per table and index, almost all of them empty leaves whose
// bytes are a short header and zeros. The packed form keeps each page up to its last
// non-zero byte:
//   u32 page size, u32 page count (big-endian), then per page a varint length and the bytes.
//
//   std::string packed = schemaimage::Pack(file_bytes);          // at build time
//   std::optional<std::string> file = schemaimage::Unpack(packed);  // at start-up
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/server/internal/repository/schema_file.h"

namespace pluvo::repository::schemaimage {

// Packs a database file whose size is a whole number of pages of the size its header
// names; nothing for anything else.
std::optional<std::string> Pack(std::string_view file);

// The file bytes again; nothing when packed is malformed or truncated.
std::optional<std::string> Unpack(std::string_view packed);

// The pages of a packed file without building it: page_size and, per page, its kept
// bytes (the rest of the page is zeros). False when packed is malformed or truncated.
bool UnpackPages(std::string_view packed, uint32_t* page_size,
                 std::vector<std::string_view>* pages);

// Every object's name and statement, in order: the same text exactly when the objects
// are the same.
std::string ObjectsText(const std::vector<SchemaObject>& objects);

}  // namespace pluvo::repository::schemaimage
