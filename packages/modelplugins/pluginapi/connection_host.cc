/*
 * Routes host calls by method prefix, either to the plug-in's connection store or to the wrapped
 * host. Store input is limited in size and decoded strictly before the store sees it, while other
 * input is forwarded unchanged.
 */
#include "packages/modelplugins/pluginapi/connection_host.h"

#include "packages/base/json.h"
#include "packages/base/strings.h"

namespace pluvo::modelplugins::pluginapi {
namespace {

// The trailing slash is part of the match, so "connection-store@10/list" goes to the wrapped host.
constexpr std::string_view kStorePrefix = "connection-store@1/";

}  // namespace

Result<json::Raw> PluginConnectionHost::CallStore(const Context& ctx, std::string_view operation,
                                                  const json::Raw& input) {
  // Measured on the raw text, surrounding whitespace included.
  if (input.text().size() > kMaxConnectionRequestBytes) {
    return Error("connection request exceeds limits");
  }
  ConnectionStoreRequest request;
  // Exactly one object of the declared members: a null, a list or a second value is not a
  // request, and unknown members would be silently lost by the store.
  std::string_view text = strings::TrimSpace(input.text());
  if (text.empty() || text.front() != '{' || json::UnmarshalComplete(text, &request)) {
    return Error("invalid connection request");
  }
  return store_->Call(ctx, operation, request);
}

Result<json::Raw> PluginConnectionHost::Call(const Context& ctx, std::string_view method,
                                             const json::Raw& input) {
  if (strings::HasPrefix(method, kStorePrefix)) {
    // "connection-store@1/list" becomes "list". A bare prefix yields an empty operation, which is
    // left to the store to judge.
    return CallStore(ctx, method.substr(kStorePrefix.size()), input);
  }
  if (base_ == nullptr) return Error("host services unavailable");
  return base_->Call(ctx, method, input);
}

Result<json::Raw> PluginConnectionHost::CallWithEvents(const Context& ctx, std::string_view method,
                                                       const json::Raw& input,
                                                       const ToolEventFunc& emit) {
  // Call already handles store methods and the error for a missing base, so neither case is
  // repeated here.
  if (strings::HasPrefix(method, kStorePrefix) || base_ == nullptr) return Call(ctx, method, input);
  // Streaming is a separate interface that a ToolHost may also implement, hence the runtime check.
  // Without it the call still runs, but emit is never used.
  if (auto* streaming = dynamic_cast<StreamingToolHost*>(base_.get())) {
    return streaming->CallWithEvents(ctx, method, input, emit);
  }
  return base_->Call(ctx, method, input);
}

}  // namespace pluvo::modelplugins::pluginapi
