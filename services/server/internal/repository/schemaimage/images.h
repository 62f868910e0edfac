// The empty database images made while building (by schemaimage/tool from the schema
// catalog of the same build), one per database role.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace pluvo::repository::schemaimage {

struct Image {
  std::string_view role;
  int64_t version = 0;
  std::string_view objects;  // ObjectsText of the objects it holds
  std::string_view packed;   // Pack of the file
};

std::span<const Image> BuiltImages();

}  // namespace pluvo::repository::schemaimage
