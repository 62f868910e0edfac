#include "services/server/internal/service/agentapp/shared_run_commands.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/log.h"
#include "packages/base/thread_start.h"

namespace pluvo::service::agentapp {

namespace {

// Rows older than this are swept: no sender waits so long.
constexpr std::chrono::seconds kCommandRetention{600};
// Sweeps happen once in this many polls.
constexpr int kSweepEveryPolls = 60;
// A carried-out command gives up after this.
constexpr std::chrono::seconds kCarryTimeout{25};

RelayedRunAnswer Failed(std::string_view message, ErrorKind kind) {
  RelayedRunAnswer answer;
  SetAnswerError(answer, Error(std::string(message), kind));
  return answer;
}

// Questions whose answer from the stored run is as good as the holder's while the holder
// is gone: a status, and a message, which is refused to be sent again. A decision always
// waits for the holder to take it or to miss it, so that a listener that is only
// reconnecting never has one dropped.
bool AnsweredWithoutAHolder(std::string_view kind) {
  return kind == kRelayPending || kind == kRelayInput;
}

}  // namespace

std::string RelayConnectionName(std::string_view instance) {
  // A digest keeps the name under the server's 63-byte limit for any host name.
  return "pluvo-relay " + crypto::Sha256Hex(instance).substr(0, 24);
}

SharedRunCommands::SharedRunCommands(std::shared_ptr<sqldb::Handle> db, std::string instance,
                                     SharedRunCommandOptions options)
    : db_(std::move(db)),
      commands_(db_),
      leases_(db_),
      instance_(std::move(instance)),
      options_(options) {}

Result<std::shared_ptr<SharedRunCommands>> SharedRunCommands::Start(
    sqldb::PostgresConnParams params, std::shared_ptr<sqldb::Handle> db, std::string instance,
    SharedRunCommandOptions options) {
  if (!db || instance.empty() || instance.find(' ') != std::string::npos) {
    return Error("agent run commands need a database and an instance name without spaces");
  }
  params.Set("application_name", RelayConnectionName(instance));
  std::shared_ptr<SharedRunCommands> relay(
      new SharedRunCommands(std::move(db), std::move(instance), options));
  PLUVO_ASSIGN_OR_RETURN(
      relay->listener_,
      sqldb::PostgresListener::Start(
          std::move(params),
          {.channel = kRunCommandChannel,
           .on_notify = [r = relay.get()](std::string_view payload) { r->Receive(payload); }}));
  PLUVO_ASSIGN_OR_RETURN(
      relay->poller_, StartThread([r = relay.get()](std::stop_token stop) { r->PollLoop(stop); }));
  return relay;
}

SharedRunCommands::~SharedRunCommands() { Stop(); }

void SharedRunCommands::Serve(RelayHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void SharedRunCommands::Stop() {
  listener_.reset();
  poller_.request_stop();
  if (poller_.joinable()) poller_.join();
  std::list<Worker> workers;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    handler_ = nullptr;
    answered_cv_.notify_all();
    idle_cv_.wait(lock, [this] { return running_ == 0; });
    workers.swap(workers_);
  }
  workers.clear();  // joins
}

void SharedRunCommands::Receive(std::string_view payload) {
  // "c <target> <id>": a command for target; "a <origin> <id>": origin's command answered.
  if (payload.size() < 5 || payload[1] != ' ') return;
  const size_t space = payload.find(' ', 2);
  if (space == std::string_view::npos) return;
  const std::string_view who = payload.substr(2, space - 2);
  const std::string id(payload.substr(space + 1));
  if (who != instance_ || id.empty()) return;
  if (payload[0] == 'c') {
    Take(id);
  } else if (payload[0] == 'a') {
    Answered(id);
  }
}

void SharedRunCommands::Answered(const std::string& id) {
  std::lock_guard lock(mu_);
  answered_.insert(id);
  answered_cv_.notify_all();
}

void SharedRunCommands::PollLoop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  int polls = 0;
  while (true) {
    {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, stop, options_.poll_every, [] { return false; }) ||
          stop.stop_requested()) {
        return;
      }
    }
    Result<std::vector<std::string>> waiting = commands_.Untaken(Context::Background(), instance_);
    if (waiting.ok()) {
      for (const std::string& id : *waiting) Take(id);
    }
    if (++polls % kSweepEveryPolls == 0) {
      if (Error err = commands_.Sweep(Context::Background(), kCommandRetention)) {
        Log().Warn("sweeping agent run commands failed", {{"error", err.Message()}});
      }
    }
  }
}

void SharedRunCommands::Take(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
  }
  Result<std::optional<repository::agents::TakenRunCommand>> taken =
      commands_.Take(Context::Background(), id, instance_);
  if (!taken.ok()) {
    Log().Warn("taking an agent run command failed", {{"error", taken.error().Message()}});
    return;
  }
  if (!*taken) return;  // taken already
  std::unique_lock lock(mu_);
  std::erase_if(workers_, [](const Worker& w) { return w.done->load(); });
  std::optional<RelayedRunAnswer> refused;
  if (stopping_) {
    refused = Failed("the instance running this turn is stopping", ErrorKind::kUnavailable);
  } else if (running_ >= options_.max_running) {
    refused = Failed("the instance running this turn is busy; try again", ErrorKind::kUnavailable);
  }
  // Carried out on a thread of its own: the listener's must not wait for a turn.
  ++running_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  const std::string origin = (*taken)->origin;
  Result<std::jthread> thread =
      StartThread([this, id, command = std::move(**taken), refused, done] {
        Carry(id, command.origin, refused ? std::string() : command.body, refused);
        std::lock_guard finished(mu_);
        --running_;
        done->store(true);
        idle_cv_.notify_all();
      });
  if (thread.ok()) {
    workers_.push_back(Worker{.done = done, .thread = std::move(*thread)});
    return;
  }
  // The command is taken: its sender hears at once that it was not carried out.
  --running_;
  idle_cv_.notify_all();
  lock.unlock();
  Carry(id, origin, std::string(),
        Failed("the instance running this turn is busy; try again", ErrorKind::kUnavailable));
}

void SharedRunCommands::Carry(const std::string& id, const std::string& origin,
                              const std::string& body,
                              const std::optional<RelayedRunAnswer>& refused) {
  RelayedRunCommand command;
  RelayedRunAnswer answer;
  if (refused) {
    answer = *refused;
  } else if (Error err = json::UnmarshalComplete(body, &command)) {
    answer = Failed("agent run command is unreadable: " + err.Message(), ErrorKind::kInternal);
  } else {
    RelayHandler handler;
    {
      std::lock_guard lock(mu_);
      handler = handler_;
    }
    if (!handler) {
      answer = Failed("the instance running this turn is not ready", ErrorKind::kUnavailable);
    } else {
      auto [ctx, cancel] = WithTimeout(Context::Background(), kCarryTimeout);
      answer = handler(ctx, command);
      cancel();
    }
  }
  Result<std::string> text = json::MarshalChecked(answer);
  if (!text.ok()) {
    text = json::Marshal(
        Failed("agent run command answer could not be written", ErrorKind::kInternal));
  }
  if (Error err = commands_.Answer(Context::Background(), id, *text)) {
    Log().Warn("answering an agent run command failed", {{"error", err.Message()}});
    return;
  }
  // The sender also reads its row now and then: a lost notification only delays it.
  sqldb::NotifyPostgres(Context::Background(), *db_, kRunCommandChannel, "a " + origin + " " + id)
      .Ignore();
}

Result<std::optional<RelayedRunAnswer>> SharedRunCommands::Forward(
    const Context& ctx, const RelayedRunCommand& command) {
  PLUVO_ASSIGN_OR_RETURN(std::string holder, leases_.Holder(ctx, command.run_id));
  if (holder.empty() || holder == instance_) return std::optional<RelayedRunAnswer>();
  // A failed look proves nothing: the command then goes out and waits as any other.
  auto holder_gone = [&] {
    Result<bool> present = commands_.ConnectionPresent(ctx, RelayConnectionName(holder));
    return present.ok() && !*present;
  };
  if (AnsweredWithoutAHolder(command.kind) && holder_gone()) return ErrRunHolderGone();
  PLUVO_ASSIGN_OR_RETURN(std::string random, crypto::RandomHex(16));
  const std::string id = "command-" + random;
  PLUVO_ASSIGN_OR_RETURN(std::string body, json::MarshalChecked(command));
  PLUVO_TRY(commands_.Insert(ctx, id, holder, instance_, body));
  PLUVO_TRY(sqldb::NotifyPostgres(ctx, *db_, kRunCommandChannel, "c " + holder + " " + id));
  // A cancel for a gone holder stays recorded: the instance that takes the run over ends it
  // cancelled, and a holder that was only reconnecting its listener still finds it and
  // carries it out. Its row is swept with the others.
  if (command.kind == kRelayCancel && holder_gone()) return ErrRunHolderGone();
  const auto sent = std::chrono::steady_clock::now();
  const auto deadline = sent + options_.answer_timeout;
  bool taken = false;
  while (true) {
    Result<std::optional<std::string>> text = commands_.ReadAnswer(Context::Background(), id);
    if (text.ok() && *text) {
      commands_.Delete(Context::Background(), id).Ignore();
      {
        std::lock_guard lock(mu_);
        answered_.erase(id);
      }
      RelayedRunAnswer answer;
      PLUVO_TRY(json::UnmarshalComplete(**text, &answer));
      return std::optional<RelayedRunAnswer>(std::move(answer));
    }
    const auto now = std::chrono::steady_clock::now();
    if (ctx.Done() || now >= deadline) break;
    if (!taken && now >= sent + options_.untaken_limit) {
      Result<bool> withdrawn = commands_.WithdrawUntaken(Context::Background(), id);
      if (withdrawn.ok() && *withdrawn) return ErrRunHolderGone();
      taken = withdrawn.ok();
    }
    std::unique_lock lock(mu_);
    answered_cv_.wait_for(lock,
                          std::min<std::chrono::steady_clock::duration>(
                              deadline - now, std::chrono::milliseconds(250)),
                          [&] { return stopping_ || answered_.contains(id); });
    answered_.erase(id);
    if (stopping_) break;
  }
  // Not taken yet, it never will be; taken, its late answer is swept.
  commands_.Delete(Context::Background(), id).Ignore();
  if (ctx.Done()) return ctx.Err();
  return Error("the instance running this turn did not answer in time; try again",
               ErrorKind::kUnavailable);
}

}  // namespace pluvo::service::agentapp
