/*
 * Puts one test in front of both call paths: a method must pass Allowed before the wrapped host is
 * used.
 */
#include "packages/modelplugins/pluginapi/restricted_host.h"

#include <algorithm>

namespace pluvo::modelplugins::pluginapi {
namespace {

Error Undeclared() { return Error("undeclared host service"); }

}  // namespace

bool RestrictedHost::Allowed(std::string_view method) const {
  size_t slash = method.find('/');
  // The null test also protects the dereferences of host_ in both call methods. A method without a
  // slash, such as "list", is refused.
  if (host_ == nullptr || slash == std::string_view::npos) return false;
  std::string_view service = method.substr(0, slash);
  return std::find(services_.begin(), services_.end(), service) != services_.end();
}

Result<json::Raw> RestrictedHost::Call(const Context& ctx, std::string_view method,
                                       const json::Raw& input) {
  if (!Allowed(method)) return Undeclared();
  return host_->Call(ctx, method, input);
}

Result<json::Raw> RestrictedHost::CallWithEvents(const Context& ctx, std::string_view method,
                                                 const json::Raw& input,
                                                 const ToolEventFunc& emit) {
  if (!Allowed(method)) return Undeclared();
  // ToolHost and StreamingToolHost are unrelated bases, so it takes a run-time cast to tell
  // whether this host has both.
  if (auto* streaming = dynamic_cast<StreamingToolHost*>(host_.get())) {
    return streaming->CallWithEvents(ctx, method, input, emit);
  }
  return host_->Call(ctx, method, input);
}

}  // namespace pluvo::modelplugins::pluginapi
