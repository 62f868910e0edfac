/*
 * Carries notification events from one server process to the others through PostgreSQL
 * notifications. Announce turns an event into a small JSON payload and queues it under mu_, and
 * Loop, on the sender thread, takes the queue in batches and sends each payload. On the other side
 * the listener thread hands the payload to Receive, which drops this instance's own, rebuilds the
 * event and passes it to DeliverRemote. The short JSON keys are the contract between Announce and
 * Receive, so both must change together.
 */
#include "services/server/internal/service/generation/tasks/shared_notifications.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/log.h"
#include "packages/base/thread_start.h"

namespace pluvo::service::generation::tasks {

namespace {
namespace gen = domain::generationrecords;
}  // namespace

NotificationAnnouncer::NotificationAnnouncer(std::shared_ptr<sqldb::Handle> db,
                                             std::string instance)
    : db_(std::move(db)), instance_(std::move(instance)) {
  Result<std::jthread> sender = StartThread([this](std::stop_token stop) { Loop(stop); });
  if (!sender.ok()) {
    // Other instances hear of this one's tasks when they next read them.
    Log().Error("generation notification announcer could not start", {{"error", sender.error()}});
    // sender_ stays non-joinable, so the destructor skips the join; Announce still queues, within
    // its bound.
    return;
  }
  sender_ = std::move(*sender);
}

NotificationAnnouncer::~NotificationAnnouncer() {
  sender_.request_stop();
  cv_.notify_all();
  if (sender_.joinable()) sender_.join();
}

void NotificationAnnouncer::Announce(const GenerationNotificationEvent& event) {
  // A completed notification is read back from its row; a task event is its ids alone.
  nlohmann::json payload = {{"i", instance_}, {"id", event.id}, {"o", event.owner_account_id}};
  if (event.type == gen::kNotificationCompleted) {
    payload["k"] = "n";
  } else {
    payload["k"] = "t";
    payload["t"] = event.type;
    payload["p"] = event.project_id;
    payload["c"] = event.created_at;
  }
  {
    std::lock_guard lock(mu_);
    // With 4096 payloads waiting, the next one pushes out the oldest. A batch that Loop has
    // already taken no longer counts.
    if (pending_.size() >= kMaxQueued) pending_.pop_front();
    pending_.push_back(payload.dump());
  }
  cv_.notify_one();
}

void NotificationAnnouncer::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, stop, [this] { return !pending_.empty(); });
    // A stop with payloads still queued gets past this check, so they are sent first and the next
    // wait ends here.
    if (pending_.empty()) return;  // stopped with nothing left
    std::deque<std::string> batch;
    batch.swap(pending_);
    // Sending happens without the lock, so Announce can go on filling the new, empty pending_. A
    // payload that fails is logged and not queued again.
    lock.unlock();
    for (const std::string& payload : batch) {
      if (Error err = sqldb::NotifyPostgres(Context::Background(), *db_, kNotificationEventChannel,
                                            payload)) {
        Log().Warn("announcing a notification event failed", {{"error", err.Message()}});
      }
    }
    lock.lock();
  }
}

Result<std::unique_ptr<NotificationReceiver>> NotificationReceiver::Start(
    sqldb::PostgresConnParams params, std::string instance,
    std::shared_ptr<const Notifications> notifications) {
  if (!notifications) return Error("notification receiver needs the notifications");
  std::unique_ptr<NotificationReceiver> receiver(
      new NotificationReceiver(std::move(instance), std::move(notifications)));
  // The listener starts only once the receiver exists, because its callback holds the raw pointer.
  // Returning the unique_ptr moves ownership, not the object, so that pointer stays valid.
  PLUVO_ASSIGN_OR_RETURN(
      receiver->listener_,
      sqldb::PostgresListener::Start(
          std::move(params),
          {.channel = kNotificationEventChannel,
           .on_notify = [r = receiver.get()](std::string_view payload) { r->Receive(payload); }}));
  return receiver;
}

void NotificationReceiver::Receive(std::string_view payload) {
  // With exceptions turned off here, malformed JSON gives a discarded value, which the object
  // check below rejects.
  const nlohmann::json p = nlohmann::json::parse(payload, nullptr, false);
  if (!p.is_object() || p.value("i", "") == instance_) return;
  GenerationNotificationEvent event;
  event.id = p.value("id", "");
  event.owner_account_id = p.value("o", "");
  if (event.id.empty()) return;
  const std::string kind = p.value("k", "");
  if (kind == "n") {
    event.type = std::string(gen::kNotificationCompleted);
  } else if (kind == "t") {
    event.type = p.value("t", "");
    event.project_id = p.value("p", "");
    event.created_at = p.value("c", "");
    // The completed type is accepted only as kind "n".
    if (event.type.empty() || event.type == gen::kNotificationCompleted) return;
  } else {
    return;
  }
  if (Error err = notifications_->DeliverRemote(Context::Background(), std::move(event))) {
    Log().Warn("delivering another instance's notification event failed",
               {{"error", err.Message()}});
  }
}

}  // namespace pluvo::service::generation::tasks
