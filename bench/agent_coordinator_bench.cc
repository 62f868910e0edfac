// Engine checkpoints through the agent coordinator against a store double that takes 2 ms a
// call: 50 sessions checkpointing 200 times each at once, against one session alone in the
// same run; then a soak of 10,000 finished runs with the process's resident memory before and
// after.
//
//   cmake -DPLUVO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && ninja agent_coordinator_bench
//   bin/agent_coordinator_bench [--sessions=50] [--checkpoints=200] [--runs=10000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "packages/agent/coordinator.h"
#include "packages/agent/testing/coordinator_fixtures.h"
#include "packages/agent/testing/memory_state_store.h"

namespace {

using namespace pluvo;
using namespace pluvo::agent;
using Seconds = std::chrono::duration<double>;

int Flag(int argc, char** argv, const char* name, int fallback) {
  const size_t n = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return std::atoi(argv[i] + n + 1);
  }
  return fallback;
}

long RssKiB() { return pluvo::bench::SelfStatus("VmRSS:", -1); }

void Check(const Error& err, const char* what) {
  if (!err) return;
  std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
  std::exit(1);
}

struct Harness {
  explicit Harness(std::chrono::steady_clock::duration latency, agenttest::EngineScript script) {
    store->latency = latency;
    root = *kernel::NewScope(Context::Background(), "bench");
    engine->SetScript(std::move(script));
    coordinator = *NewCoordinator(root, engine, nullptr, {WithStateStore(store)});
  }
  ~Harness() {
    coordinator.reset();
    root.Close(Context::Background()).Ignore();
  }
  SessionID Session(int i) {
    Result<agent::Session> s = coordinator->CreateSession(
        Context::Background(), {.project_id = ProjectID("p1"),
                                .session_id = SessionID("s-" + std::to_string(i)),
                                .engine_binding = agenttest::Binding()});
    Check(s.error(), "creating session");
    return s->id;
  }

  std::shared_ptr<agenttest::MemoryStateStore> store =
      std::make_shared<agenttest::MemoryStateStore>();
  std::shared_ptr<agenttest::ScriptedEngine> engine = std::make_shared<agenttest::ScriptedEngine>();
  kernel::Scope root;
  std::unique_ptr<Coordinator> coordinator;
};

// Seconds for `sessions` runs that each checkpoint `checkpoints` times, all at once.
double Checkpointing(int sessions, int checkpoints) {
  Harness h(
      std::chrono::milliseconds(2),
      [checkpoints](const Context& ctx, RunRequest& request, EventSink&) -> Result<RunResult> {
        for (int i = 0; i < checkpoints; ++i) {
          EngineCheckpoint checkpoint{
              .binding = agenttest::Binding(),
              .turn_id = "turn-1",
              .metadata = json::Raw("{\"step\":" + std::to_string(i) + "}")};
          PLUVO_TRY(request.control->Checkpoint(ctx, checkpoint));
        }
        return RunResult{};
      });
  std::vector<SessionID> ids;
  for (int i = 0; i < sessions; ++i) ids.push_back(h.Session(i));
  const auto start = std::chrono::steady_clock::now();
  std::vector<agent::Run> runs;
  for (const SessionID& id : ids) {
    Result<agent::Run> run = h.coordinator->StartRun(
        Context::Background(),
        {.project_id = ProjectID("p1"), .session_id = id, .prompt = agenttest::Prompt()});
    Check(run.error(), "starting run");
    runs.push_back(*run);
  }
  for (const agent::Run& run : runs) {
    Check(h.coordinator->WaitRun(Context::Background(), run.session_id, run.id).second, "run");
  }
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = Flag(argc, argv, "--sessions", 50);
  const int checkpoints = Flag(argc, argv, "--checkpoints", 200);
  const int soak_runs = Flag(argc, argv, "--runs", 10000);

  const double alone = Checkpointing(1, checkpoints);
  const double many = Checkpointing(sessions, checkpoints);
  const double alone_rate = checkpoints / alone;
  const double many_rate = double(sessions) * checkpoints / many;
  std::printf("checkpoints, 2 ms store: 1 session %.0f/s, %d sessions %.0f/s, ratio %.2f\n",
              alone_rate, sessions, many_rate, many_rate / alone_rate);

  Harness soak(std::chrono::steady_clock::duration::zero(), nullptr);
  const SessionID id = soak.Session(0);
  const long rss_before = RssKiB();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < soak_runs; ++i) {
    Result<agent::Run> run = soak.coordinator->StartRun(
        Context::Background(),
        {.project_id = ProjectID("p1"), .session_id = id, .prompt = agenttest::Prompt()});
    Check(run.error(), "starting run");
    Check(soak.coordinator->WaitRun(Context::Background(), id, run->id).second, "run");
  }
  const double soak_seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  std::printf("soak: %d finished runs in %.2f s (%.0f/s), RSS %ld KiB -> %ld KiB (+%.1f KiB/run)\n",
              soak_runs, soak_seconds, soak_runs / soak_seconds, rss_before, RssKiB(),
              double(RssKiB() - rss_before) / soak_runs);
  return 0;
}
