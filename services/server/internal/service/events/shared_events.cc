#include "services/server/internal/service/events/shared_events.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/json.h"
#include "packages/base/log.h"

namespace pluvo::service::events {

namespace {
// A receiver remembers this many sessions; past it, it starts over (a forgotten session
// is read from the announced range on).
constexpr size_t kMaxRememberedSessions = 4096;
// Events read for one announcement at a time.
constexpr int kMaxEventsPerRead = 1000;
// Relayed events waiting for the database at most; past it the oldest one is dropped.
constexpr size_t kMaxRelayedPending = 1024;
// The pause before announcing again what the database did not take.
constexpr auto kAnnounceRetry = std::chrono::milliseconds(500);
// A relayed row is read within moments of its announcement; it stays this long and is swept
// after, at most once per sweep interval by each instance that relays.
constexpr auto kRelayKeptFor = std::chrono::minutes(10);
constexpr auto kRelaySweepEvery = std::chrono::minutes(1);
// Relayed events come from other builds of the same deployment too.
constexpr json::DecodeOptions kRelayedDecoding{.allow_unknown_fields = true};
}  // namespace

AgentEventAnnouncer::AgentEventAnnouncer(std::shared_ptr<sqldb::Handle> db, std::string instance)
    : db_(db), instance_(std::move(instance)), relay_(std::move(db)) {
  try {
    sender_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  } catch (const std::system_error& e) {
    // Without its thread the announcer sends on the publisher's.
    Log().Error("agent event announcer thread could not start", {{"error", e.what()}});
  }
}

AgentEventAnnouncer::~AgentEventAnnouncer() {
  sender_.request_stop();
  cv_.notify_all();
  if (sender_.joinable()) sender_.join();
}

void AgentEventAnnouncer::Announce(const AgentEvent& event) {
  const bool journaled = event.sequence > 0 && !event.session_id.empty();
  if (!sender_.joinable()) {
    Send(journaled ? Pending{.session = event.session_id,
                             .project = event.project_id,
                             .first = event.sequence,
                             .last = event.sequence}
                   : Pending{.relayed = std::make_shared<const AgentEvent>(event)});
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (journaled) {
      // The session's waiting range takes it, unless a relayed event waits after that range:
      // the other instances must read the two in the order they were published.
      Pending* range = nullptr;
      for (auto it = pending_.rbegin(); it != pending_.rend() && !it->relayed; ++it) {
        if (it->session == event.session_id) {
          range = &*it;
          break;
        }
      }
      if (range == nullptr) {
        range = &pending_.emplace_back(Pending{.session = event.session_id});
      }
      if (range->first == 0 || event.sequence < range->first) range->first = event.sequence;
      range->last = std::max(range->last, event.sequence);
      range->project = event.project_id;
    } else {
      if (relayed_pending_ >= kMaxRelayedPending) {
        auto oldest = std::find_if(pending_.begin(), pending_.end(),
                                   [](const Pending& p) { return p.relayed != nullptr; });
        Log().Warn("relayed agent event dropped: too many wait for the database",
                   {{"type", oldest->relayed->type}});
        pending_.erase(oldest);
        --relayed_pending_;
      }
      pending_.push_back(Pending{.relayed = std::make_shared<const AgentEvent>(event)});
      ++relayed_pending_;
    }
  }
  cv_.notify_one();
}

void AgentEventAnnouncer::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, stop, [this] { return !pending_.empty(); });
    if (pending_.empty()) return;  // stopped with nothing left
    std::deque<Pending> batch;
    batch.swap(pending_);
    relayed_pending_ = 0;
    lock.unlock();
    std::deque<Pending> unsent;
    for (const Pending& pending : batch) {
      if (!Send(pending) && !stop.stop_requested()) unsent.push_back(pending);
    }
    lock.lock();
    if (unsent.empty()) continue;
    // A range the database did not take is announced again once it answers: the other
    // instances would otherwise never hear of events that are in the journal, a turn's end
    // among them. Ahead of what came meanwhile, so the order holds.
    pending_.insert(pending_.begin(), unsent.begin(), unsent.end());
    cv_.wait_for(lock, stop, kAnnounceRetry, [] { return false; });
  }
}

bool AgentEventAnnouncer::Send(const Pending& pending) {
  if (pending.relayed) {
    Relay(*pending.relayed);
    return true;
  }
  const nlohmann::json payload = {{"i", instance_},
                                  {"p", pending.project},
                                  {"s", pending.session},
                                  {"f", pending.first},
                                  {"l", pending.last}};
  if (Error err =
          sqldb::NotifyPostgres(Context::Background(), *db_, kAgentEventChannel, payload.dump())) {
    Log().Warn("announcing agent events failed",
               {{"session_id", pending.session}, {"error", err.Message()}});
    return false;
  }
  return true;
}

void AgentEventAnnouncer::Relay(const AgentEvent& event) {
  const Context ctx = Context::Background();
  // The notification names the row; the event itself may be larger than a notification holds.
  Error err;
  Result<std::string> id = crypto::RandomHex(16);
  Result<std::string> encoded = json::MarshalChecked(event);
  if (!id.ok()) {
    err = id.error();
  } else if (!encoded.ok()) {
    err = encoded.error();
  } else if (Error inserted = relay_.Insert(ctx, *id, instance_, *encoded)) {
    err = inserted;
  } else {
    const nlohmann::json payload = {{"i", instance_}, {"r", *id}};
    err = sqldb::NotifyPostgres(ctx, *db_, kAgentEventChannel, payload.dump());
  }
  if (err) {
    Log().Warn("relaying agent event failed",
               {{"type", event.type}, {"session_id", event.session_id}, {"error", err.Message()}});
  }
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (now - last_sweep_ < kRelaySweepEvery) return;
    last_sweep_ = now;
  }
  if (Error swept = relay_.Sweep(ctx, kRelayKeptFor)) {
    Log().Warn("sweeping relayed agent events failed", {{"error", swept.Message()}});
  }
}

Result<std::shared_ptr<AgentEventReceiver>> AgentEventReceiver::Start(
    sqldb::PostgresConnParams params, std::shared_ptr<sqldb::Handle> db, std::string instance,
    LoadEventsFunc load, AgentEventBroker& broker) {
  std::shared_ptr<AgentEventReceiver> receiver(
      new AgentEventReceiver(std::move(db), std::move(instance), std::move(load), broker));
  PLUVO_ASSIGN_OR_RETURN(
      receiver->listener_,
      sqldb::PostgresListener::Start(
          std::move(params),
          {.channel = kAgentEventChannel,
           .on_notify = [r = receiver.get()](std::string_view payload) { r->Receive(payload); },
           // What was announced while the listener was away is not heard again: the streams
           // end, and their clients read it from the journal.
           .on_connected =
               [r = receiver.get()] {
                 if (r->connected_once_.exchange(true)) r->broker_.EndStreamsBehind();
               }}));
  return receiver;
}

void AgentEventReceiver::Receive(std::string_view payload) {
  const nlohmann::json parsed = nlohmann::json::parse(payload, nullptr, false);
  if (!parsed.is_object() || parsed.value("i", "") == instance_) return;
  if (const std::string relayed = parsed.value("r", ""); !relayed.empty()) {
    return ReceiveRelayed(relayed);
  }
  const std::string session = parsed.value("s", "");
  const int64_t first = parsed.value("f", int64_t{0});
  const int64_t last = parsed.value("l", int64_t{0});
  if (session.empty() || first <= 0 || last < first) return;
  ReceiveRange(parsed.value("p", ""), session, first, last);
}

void AgentEventReceiver::ReceiveRange(const std::string& project, const std::string& session,
                                      int64_t first, int64_t last) {
  int64_t after;
  {
    std::lock_guard lock(mu_);
    auto seen = delivered_.find(session);
    if (seen != delivered_.end() && seen->second >= last) return;
    after = seen != delivered_.end() ? seen->second : first - 1;
  }
  // Only up to the announced range: what the journal holds past it was published later, maybe
  // after a relayed event that is announced before it.
  int64_t highest = after;
  while (highest < last) {
    Result<std::vector<AgentEvent>> loaded =
        load_(Context::Background(), project, session, highest, kMaxEventsPerRead);
    if (!loaded.ok()) {
      // Events this instance was told of and could not read: its streams end for their
      // clients to read them from the journal once it answers.
      Log().Warn("reading announced agent events failed",
                 {{"session_id", session}, {"error", loaded.error().Message()}});
      broker_.EndStreamsBehind();
      break;
    }
    const int64_t before = highest;
    for (AgentEvent& event : *loaded) {
      if (event.sequence <= highest) continue;
      if (event.sequence > last) break;
      highest = event.sequence;
      broker_.DeliverRemote(std::move(event));
    }
    if (highest == before || loaded->size() < static_cast<size_t>(kMaxEventsPerRead)) break;
  }
  std::lock_guard lock(mu_);
  if (delivered_.size() >= kMaxRememberedSessions && !delivered_.contains(session)) {
    delivered_.clear();
  }
  int64_t& mark = delivered_[session];
  mark = std::max(mark, highest);
}

void AgentEventReceiver::ReceiveRelayed(const std::string& id) {
  Result<std::optional<std::string>> row = relay_.Read(Context::Background(), id);
  if (!row.ok() || !*row) {
    Log().Warn("reading a relayed agent event failed",
               {{"relay_id", id},
                {"error", row.ok() ? std::string("no such row") : row.error().Message()}});
    return;
  }
  AgentEvent event;
  if (Error err = json::Unmarshal(**row, &event, kRelayedDecoding)) {
    Log().Warn("decoding a relayed agent event failed",
               {{"relay_id", id}, {"error", err.Message()}});
    return;
  }
  broker_.DeliverRemote(std::move(event));
}

}  // namespace pluvo::service::events
