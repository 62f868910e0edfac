// What the online generation provider reads from its configuration: the credential source
// it asks before each gateway call, and the context key under which it numbers the image
// requests of a sequence. Declared here until that provider exists; it takes them over.
//
//   ctx = provider::WithRequestSlot(ctx, 2);   // the third image of a sequence
//   int slot = provider::RequestSlot(ctx);      // 2; 0 when none was stored
#pragma once

#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"

namespace pluvo::app::generation::webtransport::provider {

struct Credential {
  std::string access_token;
  std::string subject_id;
  std::string operation_id;
  std::string benefit_source;
};

class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  [[nodiscard]] virtual Result<Credential> Current(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<Credential> RefreshRejected(
      const Context& ctx, std::string_view rejected_access_token) = 0;
};

[[nodiscard]] Context WithRequestSlot(const Context& parent, int slot);
// The slot stored in ctx; 0 when there is none.
[[nodiscard]] int RequestSlot(const Context& ctx);

}  // namespace pluvo::app::generation::webtransport::provider
