// Test helpers of the sign-ins: a remembered account in memory and a setup whose answers a
// test scripts, counting what the sign-in asked of it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/error.h"
#include "packages/generationengine/setup.h"
#include "services/server/internal/service/providerconnection/login/cli_authentication.h"

namespace pluvo::service::providerconnection::login::testing {

// Stands in for the stored account. Every access locks, because a sign-in may confirm from its
// operation's thread while the test reads.
class MemoryAccount final : public LoginAccount {
 public:
  Error Confirm(const Context&, const std::string& account_key) override {
    std::lock_guard lock(mu_);
    identity_ = account_key;
    signed_in_ = true;
    return Error();
  }
  // Signing out and forgetting are separate: without forget the identity survives, which lets a
  // test tell the two kinds of sign-out apart.
  Error Reset(const Context&, bool forget) override {
    std::lock_guard lock(mu_);
    ++resets_;
    signed_in_ = false;
    if (forget) identity_.clear();
    return Error();
  }
  Result<std::string> Stored(const Context&) override {
    std::lock_guard lock(mu_);
    return identity_;
  }
  // Sets up a remembered account without marking it signed in or counting a reset.
  void Remember(const std::string& identity) {
    std::lock_guard lock(mu_);
    identity_ = identity;
  }
  std::string identity() const {
    std::lock_guard lock(mu_);
    return identity_;
  }
  bool signed_in() const {
    std::lock_guard lock(mu_);
    return signed_in_;
  }
  int resets() const {
    std::lock_guard lock(mu_);
    return resets_;
  }

 private:
  mutable std::mutex mu_;
  std::string identity_;
  bool signed_in_ = false;
  int resets_ = 0;
};

// The tool's side: which account it reports, and how its sign-in steps answer.
struct ScriptedTool {
  // Guards every field below; the setup's functions lock it on each call, possibly from another
  // thread than the test's.
  std::mutex mu;
  std::string state = "ready";
  std::string account = "acct-a";
  // While set, start fails with it; an empty error lets start answer normally.
  Error start_error;
  bool start_completes = false;
  bool poll_completes = false;
  int starts = 0;
  int polls = 0;
  int logouts = 0;

  // Changes both under one lock, so an inspection never sees the new state with the old account.
  void Report(const std::string& next_state, const std::string& next_account) {
    std::lock_guard lock(mu);
    state = next_state;
    account = next_account;
  }
  int Starts() {
    std::lock_guard lock(mu);
    return starts;
  }
  int Polls() {
    std::lock_guard lock(mu);
    return polls;
  }
};

// A device setup over the tool: start answers an address and a code, poll completes when
// the tool says so.
inline generationengine::SetupCapability DeviceSetup(std::shared_ptr<ScriptedTool> tool) {
  // The functions share the tool and read it when called, so a change made after the setup was
  // built shows in the next answer. No run function is set: an interactive sign-in has to supply
  // its own.
  generationengine::SetupCapability setup;
  setup.inspect =
      [tool](const Context&,
             const generationengine::SetupValues&) -> Result<generationengine::SetupStatus> {
    std::lock_guard lock(tool->mu);
    return generationengine::SetupStatus{.state = tool->state,
                                         .message = "signed in as " + tool->account,
                                         .account_key = tool->account};
  };
  generationengine::SetupAuthentication auth;
  auth.start = [tool](const Context&, const generationengine::SetupValues&,
                      bool) -> Result<generationengine::SetupLogin> {
    std::lock_guard lock(tool->mu);
    // Counted before the error is looked at, so failed starts are included.
    ++tool->starts;
    if (tool->start_error) return tool->start_error;
    // The address and code are sent even when start already reports completion.
    return generationengine::SetupLogin{.complete = tool->start_completes,
                                        .verification_url = "https://example.com/device",
                                        .user_code = "AB-12",
                                        .private_state = json::Raw(R"({"step":1})")};
  };
  auth.poll = [tool](const Context&, const generationengine::SetupValues&,
                     const json::Raw&) -> Result<generationengine::SetupLogin> {
    std::lock_guard lock(tool->mu);
    ++tool->polls;
    // Ignores the private state it is handed; only poll_completes decides, and an unfinished poll
    // is an answer, not an error.
    return generationengine::SetupLogin{.complete = tool->poll_completes};
  };
  auth.logout = [tool](const Context&, const generationengine::SetupValues&) {
    std::lock_guard lock(tool->mu);
    ++tool->logouts;
    return Error();
  };
  setup.authentication = auth;
  return setup;
}

// Outstanding tasks as a switch a test flips.
inline OutstandingTasks Outstanding(std::shared_ptr<std::atomic<bool>> flag) {
  // Reads the flag at each call, whichever account is asked about, and never fails.
  return [flag](const Context&, const std::string&) -> Result<bool> { return flag->load(); };
}

}  // namespace pluvo::service::providerconnection::login::testing
