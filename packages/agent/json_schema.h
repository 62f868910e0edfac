// JSONSchema: the JSON Schema documents that interactions carry for their form values. The
// usual keywords of the current drafts are checked (types, enumerations, numeric and length
// bounds, patterns, properties and items, the combinators and conditionals); references
// resolve only inside the document ("#" and "#/..." pointers), since a form never loads
// another document. Keywords it does not know are annotations and ignored.
//
//   PLUVO_ASSIGN_OR_RETURN(internal::JSONSchema schema, internal::JSONSchema::Compile(bytes));
//   if (!schema.Accepts(R"({"name":"x"})")) { ... }
#pragma once

#include <memory>
#include <string_view>

#include "packages/base/result.h"

namespace pluvo::agent::internal {

class JSONSchema {
 public:
  // document must hold one JSON value; a schema that is not usable fails with why.
  static Result<JSONSchema> Compile(std::string_view document);

  // True when instance, one JSON value, satisfies the schema.
  bool Accepts(std::string_view instance) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace pluvo::agent::internal
