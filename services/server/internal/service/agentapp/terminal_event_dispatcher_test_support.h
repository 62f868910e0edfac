// The terminal-event dispatcher's test fixture: the real coordinator state store (SQLite
// and the PostgreSQL test server) and the real chat journal of a temporary workspace, with
// runs whose terminal events are pending, a manual clock and the events fanned out.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packages/agent/run.h"
#include "packages/agent/session.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/projects/registry_test_support.h"
#include "services/server/internal/service/agentapp/terminal_event_dispatcher.h"
#include "services/server/internal/service/chat/service.h"

namespace pluvo::service::agentapp::testing {

using pluvo::agent::ProjectID;
using pluvo::agent::RunID;
using pluvo::agent::SessionID;
using repository::agents::AgentCoordinatorStateStore;
using repository::agents::AgentRunModel;

// Supplies runs with a pending terminal event and a dispatcher wired to observable ends. Finished
// takes a run through admission to its end in the store, Dispatcher connects that store to the
// chat journal and an in-memory fan-out list, and Journal, Row and FannedOut read the results
// back. Times are second offsets from one fixed instant, so a run finished at At(1) is nine
// seconds old when the clock starts at At(10).
inline Time At(int seconds) { return Time::FromUnix(1714550400 + seconds); }

// The dispatcher's callbacks capture the fixture and may run on its worker thread. The clock and
// the failure switch are therefore atomic and the fan-out list is guarded by mu_, and a dispatcher
// must be gone before its fixture is.
class TerminalEventDispatcherFixture : public repository::projects::testing::RegistryDatabaseTest {
 protected:
  void SetUp() override {
    RegistryDatabaseTest::SetUp();
    // After a skip or a fatal failure in the base set-up the database may not be usable, so store_
    // and chat_ stay null.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_shared<AgentCoordinatorStateStore>(db_);
    chat_ = chat::NewService(dir_.path() + "/workspace", nullptr, nullptr, Error());
  }
  void TearDown() override {
    chat_.reset();
    // The store was built on db_, so it is let go before the base class tears the database down.
    store_.reset();
    RegistryDatabaseTest::TearDown();
  }

  // A global session whose run ended at `at` with the status and message; its terminal
  // event is pending.
  void Finished(const std::string& session, const std::string& run_id, std::string_view status,
                const std::string& message = "done", int at = 1) {
    pluvo::agent::Session s =
        *pluvo::agent::NewSession(SessionID(session), ProjectID("global"), At(at));
    PLUVO_ASSERT_OK(store_->CreateSession(ctx_, s));
    // Kept before the increment below: admission expects the revision the stored session has,
    // while the session handed over carries the next one.
    const uint64_t admitted_from = s.revision;
    pluvo::agent::Run run =
        *pluvo::agent::NewRun(RunID(run_id), s.id, s.project_id, "digest", At(at));
    PLUVO_ASSERT_OK(run.Start(At(at)));
    s.active_run_id = run.id;
    s.last_run_id = run.id;
    s.last_run_status = pluvo::agent::kRunRunning;
    s.last_message = std::string(pluvo::agent::kAgentRunningMessage);
    ++s.revision;
    PLUVO_ASSERT_OK(store_->AdmitRun(
        ctx_, {.expected_session_revision = admitted_from, .session = s, .run = run}));
    // Both revisions are taken after admission and before the run and session are moved to their
    // end, because the store compares them with what it holds now.
    pluvo::agent::RunCompletion c{.expected_session_revision = s.revision,
                                  .expected_run_revision = run.revision};
    // One of these three statuses is expected; with another the run itself would not be ended.
    if (status == pluvo::agent::kRunSucceeded) {
      PLUVO_ASSERT_OK(run.Succeed(message, At(at)));
    }
    if (status == pluvo::agent::kRunFailed) {
      PLUVO_ASSERT_OK(run.Fail(message, At(at)));
    }
    if (status == pluvo::agent::kRunCancelled) {
      PLUVO_ASSERT_OK(run.Cancel(message, At(at)));
    }
    PLUVO_ASSERT_OK(s.FinishRun(run.id, pluvo::agent::RunStatus(status), message, At(at)));
    c.session = s;
    c.run = run;
    PLUVO_ASSERT_OK(store_->FinishRun(ctx_, c));
  }

  // Fills only the four selected columns; the model's other fields keep their defaults.
  AgentRunModel Row(const std::string& run_id) {
    AgentRunModel row;
    Error err = db_->ForEach(
        ctx_,
        "SELECT terminal_event_status, terminal_event_attempt, terminal_event_next_attempt_at, "
        "terminal_event_last_error FROM agent_runs WHERE run_id = ?",
        [&](const sqldb::Row& r) {
          return r.Scan(&row.terminal_event_status, &row.terminal_event_attempt,
                        &row.terminal_event_next_attempt_at, &row.terminal_event_last_error);
        },
        run_id);
    EXPECT_FALSE(err) << err.Message();
    return row;
  }

  std::vector<agentcontracts::AgentEvent> Journal(const std::string& session) {
    auto events = chat_->LoadAgentEvents(ctx_, "", session, 0, 0);
    EXPECT_TRUE(events.ok());
    // A failed load is reported above and yields an empty list, so that the error result is not
    // dereferenced.
    return events.ok() ? *events : std::vector<agentcontracts::AgentEvent>{};
  }

  // Leaves the intervals unset, so tests run with the default 30 s lease and retry delays from 1 s
  // to 60 s.
  std::unique_ptr<TerminalEventDispatcher> Dispatcher(std::string owner = "w1") {
    auto d = TerminalEventDispatcher::Create(
        {.store = store_,
         .append_once = [this](agentcontracts::AgentEvent e)
             -> Result<std::pair<agentcontracts::AgentEvent, bool>> {
           // Fails before the chat service is reached, so a failed attempt leaves nothing in the
           // journal.
           if (append_fails_) return Error("journal unavailable");
           return chat_->AppendAgentEventOnce(ctx_, std::move(e));
         },
         .publish_persisted =
             [this](agentcontracts::AgentEvent e) {
               std::lock_guard lock(mu_);
               fanned_out_.push_back(std::move(e));
               return Error();
             },
         .owner = std::move(owner),
         .now = [this] { return Time::FromUnixNano(now_.load()); }});
    EXPECT_TRUE(d.ok());
    return d.ok() ? std::move(d).value() : nullptr;
  }
  // Returns a copy made under the lock, so a test can walk it while the worker still adds events.
  std::vector<agentcontracts::AgentEvent> FannedOut() {
    std::lock_guard lock(mu_);
    return fanned_out_;
  }
  void SetNow(Time t) { now_ = t.UnixNano(); }
  // The type is completed even for a failed or cancelled run; Publish needs only some terminal
  // type and the run id.
  static agentcontracts::AgentEvent Terminal(const std::string& run) {
    return {.type = std::string(agentcontracts::kTypeRunCompleted), .run_id = run};
  }

  std::shared_ptr<AgentCoordinatorStateStore> store_;
  std::shared_ptr<chat::Service> chat_;
  std::atomic<bool> append_fails_{false};
  std::atomic<int64_t> now_{At(10).UnixNano()};
  std::mutex mu_;
  std::vector<agentcontracts::AgentEvent> fanned_out_;
};

}  // namespace pluvo::service::agentapp::testing
