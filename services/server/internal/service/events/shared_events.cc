#include "services/server/internal/service/events/shared_events.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/log.h"

namespace pluvo::service::events {

namespace {
// A receiver remembers this many sessions; past it, it starts over (a forgotten session
// is read from the announced range on).
constexpr size_t kMaxRememberedSessions = 4096;
// Events read for one announcement at most; the rest come with the next one.
constexpr int kMaxEventsPerRead = 1000;
}  // namespace

AgentEventAnnouncer::AgentEventAnnouncer(std::shared_ptr<sqldb::Handle> db, std::string instance)
    : db_(std::move(db)), instance_(std::move(instance)) {
  sender_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

AgentEventAnnouncer::~AgentEventAnnouncer() {
  sender_.request_stop();
  cv_.notify_all();
  if (sender_.joinable()) sender_.join();
}

void AgentEventAnnouncer::Announce(const AgentEvent& event) {
  if (event.sequence <= 0 || event.session_id.empty()) return;
  {
    std::lock_guard lock(mu_);
    Range& range = pending_[event.session_id];
    if (range.first == 0 || event.sequence < range.first) range.first = event.sequence;
    range.last = std::max(range.last, event.sequence);
    range.project = event.project_id;
  }
  cv_.notify_one();
}

void AgentEventAnnouncer::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, stop, [this] { return !pending_.empty(); });
    if (pending_.empty()) return;  // stopped with nothing left
    std::map<std::string, Range> batch;
    batch.swap(pending_);
    lock.unlock();
    for (const auto& [session, range] : batch) {
      const nlohmann::json payload = {{"i", instance_},
                                      {"p", range.project},
                                      {"s", session},
                                      {"f", range.first},
                                      {"l", range.last}};
      if (Error err = sqldb::NotifyPostgres(Context::Background(), *db_, kAgentEventChannel,
                                            payload.dump())) {
        Log().Warn("announcing agent events failed",
                   {{"session_id", session}, {"error", err.Message()}});
      }
    }
    lock.lock();
  }
}

Result<std::shared_ptr<AgentEventReceiver>> AgentEventReceiver::Start(
    sqldb::PostgresConnParams params, std::string instance, LoadEventsFunc load,
    AgentEventBroker& broker) {
  std::shared_ptr<AgentEventReceiver> receiver(
      new AgentEventReceiver(std::move(instance), std::move(load), broker));
  PLUVO_ASSIGN_OR_RETURN(
      receiver->listener_,
      sqldb::PostgresListener::Start(
          std::move(params),
          {.channel = kAgentEventChannel,
           .on_notify = [r = receiver.get()](std::string_view payload) { r->Receive(payload); }}));
  return receiver;
}

void AgentEventReceiver::Receive(std::string_view payload) {
  const nlohmann::json parsed = nlohmann::json::parse(payload, nullptr, false);
  if (!parsed.is_object() || parsed.value("i", "") == instance_) return;
  const std::string session = parsed.value("s", "");
  const std::string project = parsed.value("p", "");
  const int64_t first = parsed.value("f", int64_t{0});
  const int64_t last = parsed.value("l", int64_t{0});
  if (session.empty() || first <= 0 || last < first) return;
  int64_t after;
  {
    std::lock_guard lock(mu_);
    auto seen = delivered_.find(session);
    if (seen != delivered_.end() && seen->second >= last) return;
    after = seen != delivered_.end() ? seen->second : first - 1;
  }
  Result<std::vector<AgentEvent>> loaded =
      load_(Context::Background(), project, session, after, kMaxEventsPerRead);
  if (!loaded.ok()) {
    Log().Warn("reading announced agent events failed",
               {{"session_id", session}, {"error", loaded.error().Message()}});
    return;
  }
  int64_t highest = after;
  for (AgentEvent& event : *loaded) {
    highest = std::max(highest, event.sequence);
    broker_.DeliverRemote(std::move(event));
  }
  std::lock_guard lock(mu_);
  if (delivered_.size() >= kMaxRememberedSessions && !delivered_.contains(session)) {
    delivered_.clear();
  }
  int64_t& mark = delivered_[session];
  mark = std::max(mark, highest);
}

}  // namespace pluvo::service::events
