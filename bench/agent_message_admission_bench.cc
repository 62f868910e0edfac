// Admission of a message to session B while session A's next message waits for A's last run
// to end, and that end copies 120 reference files (1 MiB each) out of the run's directory;
// against B's admission alone in the same run. The message lock is not held across A's wait,
// so the ratio stays near 1 instead of growing with A's copy time.
//
//   cmake -DPLUVO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && ninja
//   agent_message_admission_bench bin/agent_message_admission_bench [--rounds=20]
//   [--references=120]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packages/agent/coordinator.h"
#include "packages/agent/testing/coordinator_fixtures.h"
#include "packages/kernel/scope.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/agentapp/application.h"
#include "services/server/internal/service/agentapp/prompts/instruction.h"
#include "services/server/internal/service/chat/chat_records.h"

namespace {

using namespace pluvo;
using namespace pluvo::service::agentapp;
namespace ag = pluvo::agent;
namespace agentcontracts = pluvo::service::agentcontracts;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// Matches only when '=' directly follows the name, so "--rounds" is not taken from a longer option
// that starts with it. For "--rounds=5", n is 8, argv[i][8] is '=' and the number is read from
// index 9. The first match wins, and text that is not a number reads as 0.
int Flag(int argc, char** argv, const char* name, int fallback) {
  const size_t n = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return std::atoi(argv[i] + n + 1);
  }
  return fallback;
}

// Ends the whole process with status 1 on an error, from whichever thread calls it. An Error that
// tests false means success.
void Check(const Error& err, const char* what) {
  if (!err) return;
  std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
  std::exit(1);
}

class NoCatalog : public engine::ModelCatalog {
 public:
  Result<engine::PreparedCatalog> PrepareCatalog(const Context&,
                                                 const engine::CatalogRequest&) override {
    return Error("no catalog");
  }
};

// Adds no work of its own to a run: the history goes back as it came, and a preparation carries
// nothing but the session's revision.
class PlainPreparer : public engine::SessionPreparer {
 public:
  Result<service::chat::AgentChatStateResponse> DecorateHistory(
      const Context&, const ag::Session&, const service::chat::AgentChatStateResponse& c) override {
    return c;
  }
  Result<engine::SessionPreparation> Prepare(const Context&, const ag::Session& s) override {
    return engine::SessionPreparation{.source_revision = s.revision};
  }
  std::string PreparedEngine(const ag::Session&) override { return ""; }
};

// Forwards to the projector; the end of a run of session A copies the reference files
// first, so that A's run is still ending after its session was released.
class SlowEndSink : public ag::EventSink {
 public:
  SlowEndSink(std::shared_ptr<ag::EventSink> next, std::string slow_session,
              std::vector<std::string> files, std::string out_dir,
              std::function<void(const std::string&)> deliver)
      : deliver_(std::move(deliver)),
        next_(std::move(next)),
        slow_session_(std::move(slow_session)),
        files_(std::move(files)),
        out_dir_(std::move(out_dir)) {}
  Error Publish(const Context& ctx, ag::Event event) override {
    // A reference into event, so it must not be read once event has been moved into the next sink
    // at the end.
    const std::string& kind = event.kind.String();
    if (event.session_id.String() == slow_session_ &&
        (kind == ag::kEventRunSucceeded || kind == ag::kEventRunFailed ||
         kind == ag::kEventRunCancelled)) {
      // Counted before the copy starts, because main spins on this number to learn that the run's
      // end is under way. Counting after the copy would let main go on only when the slow part was
      // already over.
      ++ends_started;
      const auto copy_start = Clock::now();
      for (size_t i = 0; i < files_.size(); ++i) {
        // Each end writes to the same names, copies/0 and up. Without overwrite_existing the
        // second end would find the files there and copy_file would throw.
        std::filesystem::copy_file(files_[i], out_dir_ + "/" + std::to_string(i),
                                   std::filesystem::copy_options::overwrite_existing);
      }
      last_copy_ms = Millis(Clock::now() - copy_start).count();
      // The first run of session-a in a round is never passed to finish in main, so this call is
      // the one that marks it published.
      deliver_(event.run_id.String());
    }
    // Events of other sessions, and those of the slow session that don't end a run, come straight
    // here without delay.
    return next_->Publish(ctx, std::move(event));
  }
  // Both figures are atomic because Publish may write them on another thread than the one in main
  // that reads them.
  std::atomic<int> ends_started{0};
  std::atomic<double> last_copy_ms{0};

 private:
  std::function<void(const std::string&)> deliver_;
  std::shared_ptr<ag::EventSink> next_;
  std::string slow_session_;
  std::vector<std::string> files_;
  std::string out_dir_;
};

// The reference files of 1 MiB each below dir/refs, and dir/copies that A's run ends copy
// them into.
std::vector<std::string> WriteReferences(const std::string& dir, int references) {
  std::filesystem::create_directories(dir + "/refs");
  // copy_file does not create missing directories, so the target must exist before the first run
  // end.
  std::filesystem::create_directories(dir + "/copies");
  std::vector<std::string> files;
  const std::string mib(1 << 20, 'r');
  for (int i = 0; i < references; ++i) {
    files.push_back(dir + "/refs/" + std::to_string(i));
    // The stream is a temporary that closes at the end of the statement, so the file is fully
    // written before anything copies it.
    std::ofstream(files.back(), std::ios::binary) << mib;
  }
  return files;
}

// The application over the coordinator: the pi backend with nothing to prepare, no catalog
// and no model route, on the workspace directory.
AgentApplicationConfig ApplicationConfig(
    std::shared_ptr<repository::agents::AgentCoordinatorStateStore> store,
    const std::string& workspace, std::shared_ptr<CoordinatorEventProjector> projector,
    std::shared_ptr<engine::CoordinatorRunPlanRegistry> plans) {
  // main passes the same store to the coordinator and the same plans to the projector, so these
  // parts work on shared objects and not on copies. new_engine may return an error because main
  // gives the coordinator its engine directly.
  return AgentApplicationConfig{
      .backend = {.id = "pi",
                  .new_engine = [](const engine::EngineDependencies&)
                      -> Result<std::shared_ptr<ag::Engine>> { return Error("unused"); },
                  .new_session_preparer =
                      [](const engine::SessionPreparationDependencies&) {
                        return std::make_shared<PlainPreparer>();
                      },
                  .catalog = std::make_shared<NoCatalog>(),
                  .run_options = [](const modelplugins::pluginapi::AgentSelection&,
                                    std::string_view,
                                    std::string_view) { return ag::EngineOptions{}; },
                  .checkpoint_model =
                      [](const ag::EngineCheckpoint&) {
                        return std::pair<std::string, std::string>{};
                      },
                  .continuation = {.file_name = "continuation.json",
                                   .validate_source = [](const ag::Session&) { return Error(); }}},
      .resolve_model_route =
          [](const Context&, std::string_view) -> Result<modelplugins::pluginapi::AgentSelection> {
        // An empty selection counts as success, so a message can be sent with no model configured.
        return modelplugins::pluginapi::AgentSelection{};
      },
      .message_receipts = store,
      .workspace = AgentApplicationWorkspace{.dir = [workspace] { return workspace; }},
      .capability_resolver = std::make_shared<engine::QuorvelPluvoCapabilityResolver>(),
      .load_system_prompt =
          [](const Context& c, const agentcontracts::AgentRunRequest&) {
            return prompts::Load(c, false, 0);
          },
      .build_context_segments = [](const Context&, const agentcontracts::AgentRunRequest&)
          -> Result<std::vector<ag::PromptSegment>> { return std::vector<ag::PromptSegment>{}; },
      .bridge_url = "http://127.0.0.1:9/api/v1/internal/agent",
      .bridge_token = "bench-bridge-token",
      .events = projector,
      .run_plans = plans};
}

// Takes the vector by value, so sorting leaves the caller's order alone. It must hold at least one
// value. With an even count the upper middle is returned: for 20 values, index 10, the 11th
// smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = Flag(argc, argv, "--rounds", 20);
  const int references = Flag(argc, argv, "--references", 120);
  // mkdtemp replaces the X's in place, so the template has to be a writable array.
  char dir_template[] = "/tmp/agent-admission-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string workspace = dir + "/workspace";
  const std::vector<std::string> files = WriteReferences(dir, references);

  const Context ctx = Context::Background();
  auto db = repository::OpenSQLite(ctx, dir + "/app.db");
  Check(db.error(), "opening database");
  Check(repository::EnsureWorkspaceSchema(ctx, **db), "creating schema");
  auto store = std::make_shared<repository::agents::AgentCoordinatorStateStore>(*db);
  // The terminal events are delivered at once, as the dispatcher would, so that each round
  // may admit the session's next run.
  auto deliver = [&](const std::string& run) {
    // Repeating this for a run does no harm, as it sets the same value again. That matters for the
    // second run of session-a in a round, which is delivered both by the sink and by finish.
    Check(store->db()
              ->Exec(ctx,
                     "UPDATE agent_runs SET terminal_event_status = 'published' WHERE run_id = ?",
                     run)
              .error(),
          "delivering terminal event");
  };
  auto plans = std::make_shared<engine::CoordinatorRunPlanRegistry>();
  auto projector = std::make_shared<CoordinatorEventProjector>([](agentcontracts::AgentEvent) {},
                                                               nullptr, plans);
  auto sink =
      std::make_shared<SlowEndSink>(projector, "session-a", files, dir + "/copies", deliver);
  auto engine = std::make_shared<ag::agenttest::ScriptedEngine>();
  auto scope = kernel::NewScope(ctx, "agent");
  Check(scope.error(), "scope");
  auto made = ag::NewCoordinator(*scope, engine, sink, {ag::WithStateStore(store)});
  Check(made.error(), "coordinator");
  std::shared_ptr<ag::Coordinator> coordinator(std::move(made).value());

  auto app =
      AgentApplication::Create(coordinator, ApplicationConfig(store, workspace, projector, plans));
  Check(app.error(), "application");

  auto session = [&](const std::string& id) {
    Check((*app)->CreateSession(ctx, "", id, "t").error(), "creating session");
  };
  // This id must equal the one given to SlowEndSink and the one the script compares, or no run
  // would be held back or copy files.
  session("session-a");
  std::atomic<int> serial{0};
  // Returns once the message is admitted, without waiting for the run to end. The serial gives
  // each message its own request id.
  auto send = [&](const std::string& s) {
    agentcontracts::AgentMessageRequest r{
        .client_request_id = "m" + std::to_string(++serial), .session_id = s, .prompt = "继续"};
    auto sent = (*app)->SendMessage(ctx, r);
    Check(sent.error(), "sending");
    return sent->run_id;
  };
  // Waits for the run and then marks its terminal event published, which the session needs before
  // its next run.
  auto finish = [&](const std::string& s, const std::string& run) {
    Check((*app)->WaitRun(ctx, s, run).second, "waiting");
    deliver(run);
  };

  std::vector<double> alone, contended, copies;
  // The baseline. The time covers sending, the whole short run and its delivery, but not creating
  // the session. The second loop times the same span, so the two medians can be divided.
  for (int i = 0; i < rounds; ++i) {
    const std::string b = "session-b" + std::to_string(i);
    session(b);
    const auto start = Clock::now();
    finish(b, send(b));
    alone.push_back(Millis(Clock::now() - start).count());
  }
  for (int i = 0; i < rounds; ++i) {
    // A runs until the gate opens; its end then copies the references.
    auto gate = std::make_shared<ag::agenttest::Gate>();
    // The script holds its own reference to the gate, so the gate outlives this scope if needed.
    // Runs of other sessions return at once. The second run of session-a also meets the gate, but
    // by then it has been opened.
    engine->SetScript([gate](const Context& c, ag::RunRequest& request, ag::EventSink&) {
      if (request.session_id.String() == "session-a") gate->Wait(c);
      return Result<ag::RunResult>(ag::RunResult{});
    });
    send("session-a");
    // Session-a ends two runs a round, this one and the one a_next sends, so 2 * i ends precede
    // round i. The loop below waits for one more: in round 3 it goes on at the 7th end, while the
    // copy may still be running.
    gate->Open();
    while (sink->ends_started.load() < 2 * i + 1) std::this_thread::yield();
    // A's next message arrives once A's session is free but its run is still ending: it
    // waits for that run, and is admitted once the run is done.
    std::jthread a_next([&] {
      // The "a" prefix keeps these request ids apart from the "m" ids that send makes.
      agentcontracts::AgentMessageRequest r{.client_request_id = "a" + std::to_string(i),
                                            .session_id = "session-a",
                                            .prompt = "继续"};
      auto sent = (*app)->SendMessage(ctx, r);
      Check(sent.error(), "sending to A");
      finish("session-a", sent->run_id);
    });
    const std::string b = "session-c" + std::to_string(i);
    session(b);
    const auto start = Clock::now();
    finish(b, send(b));
    contended.push_back(Millis(Clock::now() - start).count());
    // Must come before the script is cleared and the next round starts: a_next still uses the
    // script, i and the session, and the next round's count relies on both ends of this one.
    a_next.join();
    // The copy that finished last, so each round adds one figure although session-a copies the
    // files twice in it.
    copies.push_back(sink->last_copy_ms.load());
    engine->SetScript(nullptr);
  }
  // With medians of 4.0 ms alone and 4.4 ms while session-a waits, the printed ratio is 1.10.
  const double base = Median(alone);
  const double busy = Median(contended);
  std::printf(
      "{\"references\":%d,\"rounds\":%d,\"a_run_end_copy_ms\":%.3f,\"b_admission_alone_ms\":%.3f,"
      "\"b_admission_while_a_waits_ms\":%.3f,\"ratio\":%.2f}\n",
      references, rounds, Median(copies), base, busy, busy / base);
  // Closed before the directory is removed, since the database and the workspace both lie below
  // it.
  Check((*app)->Close(ctx), "closing");
  std::filesystem::remove_all(dir);
  return 0;
}
