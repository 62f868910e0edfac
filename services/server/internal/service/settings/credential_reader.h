// CredentialReader: what the settings service needs of the credential service, the
// current secret of a credential id. The settings service reads secrets only to hand a
// plug-in its setup values; it never stores, logs or shows them.
//
//   PLUVO_ASSIGN_OR_RETURN(StoredCredential c, credentials->Get("openai"));
//   if (c.value.empty()) { /* not configured; c.source == "none" */ }
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace pluvo::service::settings {

struct StoredCredential {
  std::string value;
  std::string source;  // where it came from, such as "settings"; "none" when unset
};

class CredentialReader {
 public:
  virtual ~CredentialReader() = default;
  [[nodiscard]] virtual Result<StoredCredential> Get(std::string_view credential_id) = 0;
};

}  // namespace pluvo::service::settings
