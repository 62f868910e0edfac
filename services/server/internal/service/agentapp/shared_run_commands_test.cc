#include "services/server/internal/service/agentapp/shared_run_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "packages/agent/errors.h"
#include "packages/base/testing/assert_assign.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/postgres_listener.h"
#include "services/server/internal/repository/postgres/test_support.h"

namespace pluvo::service::agentapp {
namespace {

using namespace std::chrono_literals;

// Two instances on one database, each with the relay of its run leases.
class SharedRunCommandsTest : public ::pluvo::repository::testing::PostgresRepositoryTest {
 protected:
  void SetUp() override {
    PostgresRepositoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PLUVO_ASSERT_OK(
        ::pluvo::repository::EnsurePostgresSchema(ctx_, *db_, cfg_, dir_.path() + "/backups"));
  }

  std::shared_ptr<SharedRunCommands> Start(const std::string& name,
                                           SharedRunCommandOptions options = {}) {
    auto params = sqldb::ParsePostgresConnString(pg_->url());
    EXPECT_TRUE(params.ok());
    options.poll_every = std::min(options.poll_every, std::chrono::milliseconds(200));
    Result<std::shared_ptr<SharedRunCommands>> relay =
        SharedRunCommands::Start(*params, db_, name, options);
    EXPECT_TRUE(relay.ok()) << relay.error().Message();
    if (!relay.ok()) return nullptr;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !(*relay)->Listening() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    return *relay;
  }

  // A database session under the name of name's listener that answers nothing: an
  // instance stopped or cut off, whose session the server still keeps.
  std::unique_ptr<sqldb::PostgresListener> Silent(const std::string& name) {
    auto params = sqldb::ParsePostgresConnString(pg_->url());
    EXPECT_TRUE(params.ok());
    if (!params.ok()) return nullptr;
    params->Set("application_name", RelayConnectionName(name));
    auto connected = std::make_shared<std::atomic<bool>>(false);
    Result<std::unique_ptr<sqldb::PostgresListener>> session = sqldb::PostgresListener::Start(
        *params, {.channel = "pluvo_test_silent",
                  .on_notify = [](std::string_view) {},
                  .on_connected = [connected] { *connected = true; }});
    EXPECT_TRUE(session.ok());
    if (!session.ok()) return nullptr;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !*connected && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    return std::move(session).value();
  }

  void Lease(const std::string& run, const std::string& owner) {
    PLUVO_ASSERT_OK(
        repository::agents::RunLeaseRepository(db_).Acquire(ctx_, run, "s1", owner, 15s));
  }

  int Rows() {
    Result<int64_t> n = db_->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM agent_run_commands");
    return n.ok() ? static_cast<int>(*n) : -1;
  }
};

// A command for a run another instance holds is carried out there, once, and its answer
// comes back with its causes intact; a run this instance holds, or nobody holds, is not
// relayed; the row is gone once the answer is read.
TEST_F(SharedRunCommandsTest, CarriesACommandToTheRunsHolderAndBringsItsAnswerBack) {
  auto a = Start("instance-a");
  auto b = Start("instance-b");
  ASSERT_TRUE(a && b);
  std::atomic<int> carried{0};
  b->Serve([&](const Context&, const RelayedRunCommand& command) {
    ++carried;
    RelayedRunAnswer answer;
    if (command.kind == kRelayInput) {
      answer.attempted = true;
      answer.accepted = command.text == "再热闹些" && command.attachments.size() == 1 &&
                        command.attachments[0].storage_key == "k/1.png";
    } else {
      SetAnswerError(answer, Errorf("%w: the turn ended", pluvo::agent::ErrRunTerminal()));
    }
    return answer;
  });
  Lease("run-b", "instance-b");
  Lease("run-a", "instance-a");

  PLUVO_ASSERT_OK_AND_ASSIGN(std::optional<RelayedRunAnswer> input,
                             a->Forward(ctx_, {.kind = kRelayInput,
                                               .session_id = "s1",
                                               .run_id = "run-b",
                                               .input_id = "m1",
                                               .text = "再热闹些",
                                               .attachments = {{.id = "img",
                                                                .name = "1.png",
                                                                .mime_type = "image/png",
                                                                .size_bytes = 3,
                                                                .storage_key = "k/1.png"}}}));
  ASSERT_TRUE(input);
  EXPECT_TRUE(input->attempted && input->accepted);

  PLUVO_ASSERT_OK_AND_ASSIGN(
      std::optional<RelayedRunAnswer> cancel,
      a->Forward(ctx_, {.kind = kRelayCancel, .session_id = "s1", .run_id = "run-b"}));
  ASSERT_TRUE(cancel);
  const Error err = ErrorOfAnswer(*cancel);
  EXPECT_TRUE(Is(err, pluvo::agent::ErrRunTerminal())) << err.Message();
  EXPECT_FALSE(Is(err, pluvo::agent::ErrNotFound()));
  EXPECT_NE(err.Message().find("the turn ended"), std::string::npos);
  EXPECT_EQ(carried.load(), 2);
  EXPECT_EQ(Rows(), 0);

  for (const char* run : {"run-a", "run-none"}) {
    SCOPED_TRACE(run);
    PLUVO_ASSERT_OK_AND_ASSIGN(
        std::optional<RelayedRunAnswer> local,
        a->Forward(ctx_, {.kind = kRelayCancel, .session_id = "s1", .run_id = run}));
    EXPECT_FALSE(local);
  }
  EXPECT_EQ(carried.load(), 2);
}

// Commands reach their instance without a notification too (one sent while its listener
// was away); an instance not yet serving answers unavailable rather than leaving the
// sender waiting.
TEST_F(SharedRunCommandsTest, FindsCommandsWhoseNotificationWasLostAndRefusesBeforeServing) {
  auto b = Start("instance-b");
  ASSERT_TRUE(b);
  repository::agents::RunCommandRepository rows(db_);
  PLUVO_ASSERT_OK(rows.Insert(ctx_, "command-quiet", "instance-b", "instance-a",
                              R"({"kind":"cancel","sessionId":"s1","runId":"run-b"})"));
  std::optional<std::string> answer;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !answer && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    PLUVO_ASSERT_OK_AND_ASSIGN(answer, rows.ReadAnswer(ctx_, "command-quiet"));
  }
  ASSERT_TRUE(answer);
  RelayedRunAnswer read;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(*answer, &read));
  EXPECT_EQ(ErrorOfAnswer(read).Kind(), ErrorKind::kUnavailable) << *answer;
  // Taken once: a second take finds nothing.
  PLUVO_ASSERT_OK_AND_ASSIGN(auto again, rows.Take(ctx_, "command-quiet", "instance-b"));
  EXPECT_FALSE(again);
}

// An instance that holds the lease but does not answer (stopped, or cut off) fails the
// command in time; the command is withdrawn, so an instance that comes back under that name
// never carries out what the user was told failed.
TEST_F(SharedRunCommandsTest, ACommandNobodyAnswersFailsInTimeAndIsNeverCarriedOutLater) {
  auto a = Start("instance-a", {.answer_timeout = 1500ms});
  auto stopped = Silent("instance-b");
  ASSERT_TRUE(a && stopped);
  Lease("run-b", "instance-b");
  const auto started = std::chrono::steady_clock::now();
  Result<std::optional<RelayedRunAnswer>> answer =
      a->Forward(ctx_, {.kind = kRelayCancel, .session_id = "s1", .run_id = "run-b"});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().Kind(), ErrorKind::kUnavailable) << answer.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(Rows(), 0);

  std::atomic<int> carried{0};
  auto b = Start("instance-b");
  ASSERT_TRUE(b);
  b->Serve([&](const Context&, const RelayedRunCommand&) {
    ++carried;
    return RelayedRunAnswer();
  });
  std::this_thread::sleep_for(600ms);  // three polls
  EXPECT_EQ(carried.load(), 0);
}

// A holder that takes no command within the untaken limit is gone: the sender withdraws its
// command and says so at once, long before its answer timeout. A holder that took the
// command is waited for, however slow its answer.
TEST_F(SharedRunCommandsTest, AnUntakenCommandNamesItsHolderGoneAndATakenOneIsWaitedFor) {
  auto a = Start("instance-a", {.answer_timeout = 30s, .untaken_limit = 3s});
  auto stopped = Silent("instance-gone");
  ASSERT_TRUE(a && stopped);
  Lease("run-gone", "instance-gone");
  const auto started = std::chrono::steady_clock::now();
  Result<std::optional<RelayedRunAnswer>> gone =
      a->Forward(ctx_, {.kind = kRelayPending, .session_id = "s1", .run_id = "run-gone"});
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(Is(gone.error(), ErrRunHolderGone())) << gone.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(Rows(), 0);

  auto b = Start("instance-b");
  ASSERT_TRUE(b);
  b->Serve([&](const Context&, const RelayedRunCommand&) {
    std::this_thread::sleep_for(4s);  // past the sender's untaken limit
    RelayedRunAnswer answer;
    answer.pending_interaction_ids = {"card-1"};
    return answer;
  });
  Lease("run-b", "instance-b");
  Result<std::optional<RelayedRunAnswer>> slow =
      a->Forward(ctx_, {.kind = kRelayPending, .session_id = "s1", .run_id = "run-b"});
  PLUVO_ASSERT_OK(slow);
  ASSERT_TRUE(*slow);
  EXPECT_EQ((*slow)->pending_interaction_ids, std::vector<std::string>{"card-1"});
}

// Once the holder's listener has left the database, a status or a message is answered as
// gone without waiting out the untaken limit, and nothing is written for it. A cancel is
// answered at once too but stays recorded: an instance whose listener was only away
// carries it out when it is back.
TEST_F(SharedRunCommandsTest, AStatusOrMessageForAHolderWithoutAListenerIsAnsweredAtOnce) {
  auto a = Start("instance-a", {.answer_timeout = 20s, .untaken_limit = 120s});
  auto b = Start("instance-b");
  ASSERT_TRUE(a && b);
  b->Serve([](const Context&, const RelayedRunCommand&) { return RelayedRunAnswer(); });
  Lease("run-b", "instance-b");
  // While it listens, its runs' questions reach it.
  PLUVO_ASSERT_OK_AND_ASSIGN(
      std::optional<RelayedRunAnswer> live,
      a->Forward(ctx_, {.kind = kRelayPending, .session_id = "s1", .run_id = "run-b"}));
  EXPECT_TRUE(live);

  b.reset();
  const repository::agents::RunCommandRepository rows(db_);
  bool left = false;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !left && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    Result<bool> present = rows.ConnectionPresent(ctx_, RelayConnectionName("instance-b"));
    left = present.ok() && !*present;
  }
  ASSERT_TRUE(left);
  for (const char* kind : {kRelayPending, kRelayInput}) {
    SCOPED_TRACE(kind);
    Result<std::optional<RelayedRunAnswer>> gone =
        a->Forward(ctx_, {.kind = kind, .session_id = "s1", .run_id = "run-b", .text = "在吗"});
    ASSERT_FALSE(gone.ok());
    EXPECT_TRUE(Is(gone.error(), ErrRunHolderGone())) << gone.error().Message();
    EXPECT_EQ(Rows(), 0);
  }

  Result<std::optional<RelayedRunAnswer>> cancel =
      a->Forward(ctx_, {.kind = kRelayCancel, .session_id = "s1", .run_id = "run-b"});
  ASSERT_FALSE(cancel.ok());
  EXPECT_TRUE(Is(cancel.error(), ErrRunHolderGone())) << cancel.error().Message();
  EXPECT_EQ(Rows(), 1);
  std::atomic<int> cancelled{0};
  auto back = Start("instance-b");
  ASSERT_TRUE(back);
  back->Serve([&](const Context&, const RelayedRunCommand& command) {
    if (command.kind == kRelayCancel && command.run_id == "run-b") ++cancelled;
    return RelayedRunAnswer();
  });
  for (auto until = std::chrono::steady_clock::now() + 20s;
       cancelled.load() == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(cancelled.load(), 1);
}

}  // namespace
}  // namespace pluvo::service::agentapp
