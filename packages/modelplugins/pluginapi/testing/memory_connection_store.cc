/*
 * Answers connection requests from a fixed list and logs them, with one mutex held for the whole
 * of both methods.
 */
#include "packages/modelplugins/pluginapi/testing/memory_connection_store.h"

#include "packages/base/json.h"

namespace pluvo::modelplugins::pluginapi::testing {

Result<json::Raw> MemoryConnectionStore::Call(const Context& ctx, std::string_view operation,
                                              const ConnectionStoreRequest& request) {
  std::lock_guard lock(mu_);
  // Logged before the checks below, so canceled and unsupported calls show up in Calls too.
  calls_.push_back({std::string(operation), request});
  if (Error err = ctx.Err()) return err;
  if (operation == "list") return json::Raw(json::Marshal(connections_));
  if (operation == "resolve") {
    // With duplicate ids the first stored connection wins.
    for (const StoredConnection& connection : connections_) {
      if (connection.id == request.id) return json::Raw(json::Marshal(connection));
    }
    return Error("connection not found");
  }
  return Error("unsupported connection store operation");
}

std::vector<MemoryConnectionStore::Received> MemoryConnectionStore::Calls() const {
  std::lock_guard lock(mu_);
  // The copy is made while the lock is still held.
  return calls_;
}

}  // namespace pluvo::modelplugins::pluginapi::testing
