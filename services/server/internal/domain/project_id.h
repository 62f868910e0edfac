// Project ids: the one normalisation every layer applies, the strict form for ids that
// agents and MCP tools supply, and the short form for log fields.
//
//   std::string id = domain::CleanProjectID(raw);          // "" means: no valid id
//   if (id.empty()) return kErrInvalidProject;
//   PLUVO_ASSIGN_OR_RETURN(std::string exact, domain::CleanExternalProjectID(tool_arg));
//   if (!domain::ValidExternalProjectID(stored)) return kErrCorrupt;
//   Log().Info("opened", {{"project_id", domain::DiagnosticProjectID(id)}});
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace pluvo::domain {

// The agent layer's account-wide scope; it maps to the empty project id before any
// access check or write.
inline constexpr std::string_view kGlobalProjectID = "global";

// Trims white space, turns every run of characters other than ASCII letters, digits,
// ".", "_" and "-" into one "-" (non-ASCII text and invalid UTF-8 included), and strips
// "." and "-" from both ends. The result may be empty.
[[nodiscard]] std::string CleanProjectID(std::string_view raw);

// Whether the id is already in the strict form: 1 to 64 ASCII letters, digits, "_" or "-".
[[nodiscard]] bool ValidExternalProjectID(std::string_view id);

// The trimmed input when cleaning leaves it unchanged and it is 1 to 64 ASCII letters,
// digits, "_" or "-". Otherwise fails with "projectId is required" (nothing valid in it)
// or "invalid projectId \"<raw>\"; call list_projects and use the exact project id".
[[nodiscard]] Result<std::string> CleanExternalProjectID(std::string_view raw);

// Trimmed; "<empty>" for nothing, and at most 24 code points followed by "...".
[[nodiscard]] std::string DiagnosticProjectID(std::string_view raw);

}  // namespace pluvo::domain
