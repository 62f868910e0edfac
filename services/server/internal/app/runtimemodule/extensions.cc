/*
 * Reduces the list of edition extensions to an edition word, an ordered initialisation and one
 * credential source, each found by scanning in list order. The adapter then wraps that source for
 * the model connections: credentials pass through WithoutOperation, while web requests and
 * questions about errors reach the source only if a dynamic_cast shows it can send such requests.
 */
#include "services/server/internal/app/runtimemodule/extensions.h"

#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::app::runtimemodule {

namespace core = service::generation::core;

std::string Edition(const Extensions& extensions) {
  for (const auto& extension : extensions) {
    if (!extension) continue;
    // A blank name does not end the search: the names "  " and " Pro " give "pro".
    std::string name = strings::TrimSpaceCopy(extension->Identity().name);
    if (!name.empty()) return strings::ToLowerASCII(name);
  }
  return std::string(kCommunityEdition);
}

Error InitializeExtensions(const Extensions& extensions,
                           const http::router::RuntimeExtensionHost& host) {
  for (const auto& extension : extensions) {
    if (!extension) continue;
    // Nothing is rolled back here on failure; Module::Start registers every Close beforehand.
    if (Error err = extension->Initialize(host)) {
      return Errorf("initializing %s runtime extension: %w", extension->Identity().name, err);
    }
  }
  return Error();
}

std::shared_ptr<core::QuorvelCredentialSource> QuorvelCredentials(const Extensions& extensions) {
  for (const auto& extension : extensions) {
    // The cast gives null both for an absent entry and for an extension that provides no
    // credentials, so one check skips both.
    auto* provider = dynamic_cast<http::router::QuorvelCredentialSourceProvider*>(extension.get());
    if (!provider) continue;
    if (auto source = provider->QuorvelCredentialSource()) return source;
  }
  return nullptr;
}

namespace {

Result<core::QuorvelCredential> WithoutOperation(Result<core::QuorvelCredential> got) {
  if (!got.ok()) return got.error();
  core::QuorvelCredential out = std::move(got).value();
  // The result was taken by value, so only this copy loses its id.
  out.operation_id.clear();
  return out;
}

}  // namespace

Result<core::QuorvelCredential> PiQuorvelCredentialSourceAdapter::Current(const Context& ctx) {
  // Needs a non-null source_; Module::Start builds the adapter only when QuorvelCredentials
  // returned one.
  return WithoutOperation(source_->Current(ctx));
}

Result<core::QuorvelCredential> PiQuorvelCredentialSourceAdapter::RefreshRejected(
    const Context& ctx, std::string_view rejected_token) {
  return WithoutOperation(source_->RefreshRejected(ctx, rejected_token));
}

Result<httpclient::Response> PiQuorvelCredentialSourceAdapter::OpenWebAgentRequest(
    const Context& ctx, std::string_view base_url, std::string_view method, std::string_view path,
    std::string_view body, const httpclient::Headers& header,
    const httpclient::StreamHandler& answer) {
  auto* requester = dynamic_cast<WebAgentRequester*>(source_.get());
  if (!requester) return Error("Quorvel account is unavailable for Agent");
  return requester->OpenWebAgentRequest(ctx, base_url, method, path, body, header, answer);
}

bool PiQuorvelCredentialSourceAdapter::BenefitSourceRequired(const Error& err) const {
  const auto* requester = dynamic_cast<const WebAgentRequester*>(source_.get());
  return requester != nullptr && requester->BenefitSourceRequired(err);
}

int PiQuorvelCredentialSourceAdapter::AuthorizationStatus(const Error& err) const {
  const auto* requester = dynamic_cast<const WebAgentRequester*>(source_.get());
  // Without a web-capable source, -1 means no status was recognised.
  return requester != nullptr ? requester->AuthorizationStatus(err) : -1;
}

}  // namespace pluvo::app::runtimemodule
