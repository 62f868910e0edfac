// SharedRunCommands: the run relay of one instance among several on one PostgreSQL
// database. A command is written to a row addressed to the instance whose lease holds the
// run, and a notification carrying only the row's id tells that instance; it takes the row
// once, carries the command out and writes its answer, and a notification tells the sender.
// Both sides also look at the rows now and then, so a notification lost while a listener
// reconnected delays a command but never loses it. A sender that stops waiting removes its
// command, so a late instance does not carry out what the user was told failed.
//
//   auto relay = SharedRunCommands::Start(params, db, leases->owner());
//   relay->Serve([&](const Context& c, const RelayedRunCommand& cmd) { ... });
//   auto answer = relay->Forward(ctx, command);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "packages/sqldb/postgres_driver.h"
#include "packages/sqldb/postgres_listener.h"
#include "services/server/internal/repository/agents/run_command_repository.h"
#include "services/server/internal/repository/agents/run_lease_repository.h"
#include "services/server/internal/service/agentapp/run_relay.h"

namespace pluvo::service::agentapp {

inline constexpr char kRunCommandChannel[] = "pluvo_agent_commands";

struct SharedRunCommandOptions {
  // How long a sender waits for the answer (less when its context ends sooner).
  std::chrono::milliseconds answer_timeout{30000};
  // How often the rows are looked at besides the notifications.
  std::chrono::milliseconds poll_every{1000};
  // Commands carried out at once on this instance; past it a command is answered busy.
  int max_running = 16;
  // A live instance takes each command within a few of its looks at the rows: one still
  // untaken after this is withdrawn, and its run's instance taken for gone.
  std::chrono::milliseconds untaken_limit{5000};
};

// The name the command listener of instance gives its database session: what the others
// look for to tell a killed instance at once.
std::string RelayConnectionName(std::string_view instance);

class SharedRunCommands final : public RunRelay {
 public:
  // instance is this instance's run lease owner: the address other instances send to.
  static Result<std::shared_ptr<SharedRunCommands>> Start(sqldb::PostgresConnParams params,
                                                          std::shared_ptr<sqldb::Handle> db,
                                                          std::string instance,
                                                          SharedRunCommandOptions options = {});
  ~SharedRunCommands() override;  // Stop()

  // Commands that arrive before this are answered unavailable.
  void Serve(RelayHandler handler);
  // Stops listening and waits for the commands being carried out.
  void Stop();

  Result<std::optional<RelayedRunAnswer>> Forward(const Context& ctx,
                                                  const RelayedRunCommand& command) override;

  bool Listening() const { return listener_ && listener_->Connected(); }
  const std::string& instance() const { return instance_; }

 private:
  SharedRunCommands(std::shared_ptr<sqldb::Handle> db, std::string instance,
                    SharedRunCommandOptions options);
  void Receive(std::string_view payload);
  void PollLoop(std::stop_token stop);
  void Take(const std::string& id);
  void Carry(const std::string& id, const std::string& origin, const std::string& body,
             const std::optional<RelayedRunAnswer>& refused);
  void Answered(const std::string& id);

  const std::shared_ptr<sqldb::Handle> db_;
  const repository::agents::RunCommandRepository commands_;
  const repository::agents::RunLeaseRepository leases_;
  const std::string instance_;
  const SharedRunCommandOptions options_;

  std::mutex mu_;
  std::condition_variable answered_cv_;
  std::set<std::string> answered_;  // ids of this instance's waiting commands told answered
  RelayHandler handler_;
  bool stopping_ = false;
  int running_ = 0;
  std::condition_variable idle_cv_;
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Worker> workers_;

  std::jthread poller_;
  std::unique_ptr<sqldb::PostgresListener> listener_;
};

}  // namespace pluvo::service::agentapp
