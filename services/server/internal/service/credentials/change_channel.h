// ChangeChannel: what a subscriber of credential changes reads. It holds at most one
// pending change, and a newer change replaces an unread one, so a reader always finds the
// latest revision and a writer never waits for a reader.
//
//   auto [changes, cancel] = service.SubscribeChanges();
//   while (std::optional<Change> change = changes->Receive(ctx)) Reload(change->revision);
//   cancel();
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "packages/base/context.h"
#include "services/server/internal/service/credentials/records.h"

namespace pluvo::service::credentials {

class ChangeChannel {
 public:
  // Replaces an unread change; nothing once closed.
  void Offer(Change change);
  // The pending change, if any, without waiting.
  std::optional<Change> TryReceive();
  // Waits for a change; nothing when the channel closes or ctx ends first.
  std::optional<Change> Receive(const Context& ctx);
  void Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Change> pending_;
  bool closed_ = false;
};

}  // namespace pluvo::service::credentials
