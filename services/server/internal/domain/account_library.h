// The asset library scopes of web accounts: every account gets its own scope below a base
// library scope, and all of them share one key prefix so the base library can find them.
//
//   std::string prefix = domain::AccountLibraryPrefix("project", project_id);
//   std::string scope_id = domain::AccountLibraryScopeID("project", project_id, account);
//   // scope {kind "workspace", id scope_id}; "workspace:" + prefix finds every account's
#pragma once

#include <string>
#include <string_view>

namespace pluvo::domain {

// The scope kind of every account library scope.
inline constexpr std::string_view kAccountLibraryScopeKind = "workspace";

// "web-" + the first 16 bytes of SHA-256(kind + ":" + id) as 32 lowercase hex digits + "-".
[[nodiscard]] std::string AccountLibraryPrefix(std::string_view scope_kind,
                                               std::string_view scope_id);

// AccountLibraryPrefix followed by the 64 hex digits of SHA-256(account id): the id (101
// characters) of the account's scope of kind kAccountLibraryScopeKind.
[[nodiscard]] std::string AccountLibraryScopeID(std::string_view scope_kind,
                                                std::string_view scope_id,
                                                std::string_view account_id);

}  // namespace pluvo::domain
