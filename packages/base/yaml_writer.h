// A small YAML writer: a JSON-shaped value becomes one block-style YAML document that the
// reader of yaml.h reads back to the same value. Mappings keep the order of the value's
// keys, indentation is two spaces, strings holding line breaks are literal blocks, and a
// string that would read as another type when plain (true, 12, 1.5, null, 2001-12-14, ...)
// is double-quoted, as is any string a plain scalar cannot hold. Non-ASCII text is
// written as it is.
//
//   nlohmann::ordered_json value = {{"title", "第一集"}, {"version", 1}};
//   PLUVO_ASSIGN_OR_RETURN(std::string text, pluvo::yaml::Write(value));
//   // "title: 第一集\nversion: 1\n"
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "packages/base/result.h"

namespace pluvo::yaml {

// Fails for text that is not UTF-8, for a top level that is not a mapping and for numbers
// that are not finite.
[[nodiscard]] Result<std::string> Write(const nlohmann::ordered_json& value);

}  // namespace pluvo::yaml
