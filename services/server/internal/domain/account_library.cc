/*
 * Derives scope ids by hashing alone, so equal inputs give equal ids without any stored mapping.
 */
#include "services/server/internal/domain/account_library.h"

#include "packages/base/crypto.h"

namespace pluvo::domain {

std::string AccountLibraryPrefix(std::string_view scope_kind, std::string_view scope_id) {
  std::string key;
  key.reserve(scope_kind.size() + 1 + scope_id.size());
  key.append(scope_kind);
  key.push_back(':');
  key.append(scope_id);
  std::string digest = crypto::Sha256(key);
  // The digest is cut as raw bytes before encoding: 4 + 32 + 1 gives 37 characters, and the
  // account's 64 digits make 101.
  return "web-" + crypto::HexEncode(std::string_view(digest).substr(0, 16)) + "-";
}

std::string AccountLibraryScopeID(std::string_view scope_kind, std::string_view scope_id,
                                  std::string_view account_id) {
  return AccountLibraryPrefix(scope_kind, scope_id) + crypto::Sha256Hex(account_id);
}

}  // namespace pluvo::domain
