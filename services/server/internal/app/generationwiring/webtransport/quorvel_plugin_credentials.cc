/*
 * Passes the account's credential to the online provider by asking the account source anew on each
 * call and moving the answer into the provider's record. Nothing is cached here, so a refreshed
 * token is seen on the next call.
 */
#include "services/server/internal/app/generationwiring/webtransport/quorvel_plugin_credentials.h"

#include <utility>

namespace pluvo::app::generationwiring::webtransport {
namespace {

// Fields are matched by name because the two records order them differently: the account's begins
// with benefit_source, so a copy by position would put that into access_token.
Result<provider::Credential> ProviderCredential(
    Result<service::generation::core::QuorvelCredential> account) {
  if (!account.ok()) return account.error();
  service::generation::core::QuorvelCredential cred = std::move(account).value();
  return provider::Credential{.access_token = std::move(cred.access_token),
                              .subject_id = std::move(cred.subject_id),
                              .operation_id = std::move(cred.operation_id),
                              .benefit_source = std::move(cred.benefit_source)};
}

Error NoCredentialSource() {
  return Error("online account credentials unavailable", ErrorKind::kUnavailable);
}

}  // namespace

Result<provider::Credential> QuorvelPluginCredentials::Current(const Context& ctx) {
  // The source may be null; it is checked per call, so construction always succeeds.
  if (!source_) return NoCredentialSource();
  return ProviderCredential(source_->Current(ctx));
}

Result<provider::Credential> QuorvelPluginCredentials::RefreshRejected(
    const Context& ctx, std::string_view rejected_access_token) {
  if (!source_) return NoCredentialSource();
  return ProviderCredential(source_->RefreshRejected(ctx, rejected_access_token));
}

std::shared_ptr<provider::CredentialSource> NewQuorvelCredentials(
    std::shared_ptr<service::generation::core::QuorvelCredentialSource> source) {
  return std::make_shared<QuorvelPluginCredentials>(std::move(source));
}

}  // namespace pluvo::app::generationwiring::webtransport
