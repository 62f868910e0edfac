// The account's credential handed to the online generation provider: each call goes to the
// account's source and comes back as the provider's record, errors unchanged.
//
//   std::shared_ptr<provider::CredentialSource> creds = NewQuorvelCredentials(account_source);
#pragma once

#include <memory>
#include <string_view>

#include "services/server/internal/app/generationwiring/webtransport/online_provider_credentials.h"
#include "services/server/internal/service/generation/core/collaborators.h"

namespace pluvo::app::generationwiring::webtransport {

class QuorvelPluginCredentials : public provider::CredentialSource {
 public:
  explicit QuorvelPluginCredentials(
      std::shared_ptr<service::generation::core::QuorvelCredentialSource> source)
      : source_(std::move(source)) {}

  [[nodiscard]] Result<provider::Credential> Current(const Context& ctx) override;
  [[nodiscard]] Result<provider::Credential> RefreshRejected(
      const Context& ctx, std::string_view rejected_access_token) override;

 private:
  std::shared_ptr<service::generation::core::QuorvelCredentialSource> source_;
};

[[nodiscard]] std::shared_ptr<provider::CredentialSource> NewQuorvelCredentials(
    std::shared_ptr<service::generation::core::QuorvelCredentialSource> source);

}  // namespace pluvo::app::generationwiring::webtransport
