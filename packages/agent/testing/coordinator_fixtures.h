// Pieces for tests that drive a Coordinator: an engine that runs a test's script, a sink
// that records what it was given (and can refuse chosen kinds), a clock that moves only when
// told, and a gate an engine can wait on together with its run context.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packages/agent/clock.h"
#include "packages/agent/engine.h"
#include "packages/agent/event.h"
#include "packages/agent/prompt_plan.h"
#include "packages/agent/testing/fixtures.h"
#include "packages/base/one_shot.h"

namespace pluvo::agent::agenttest {

// A turn's script: what the engine does with its run.
using EngineScript = std::function<Result<RunResult>(const Context&, RunRequest&, EventSink&)>;

class ScriptedEngine : public Engine {
 public:
  explicit ScriptedEngine(EngineScript script = nullptr) : script_(std::move(script)) {}
  void SetScript(EngineScript script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  Result<RunResult> Run(const Context& ctx, RunRequest request, EventSink& sink) override {
    EngineScript script;
    {
      std::lock_guard lock(mu_);
      script = script_;
    }
    if (!script) return RunResult{};
    return script(ctx, request, sink);
  }

 private:
  std::mutex mu_;
  EngineScript script_;
};

class RecordingSink : public EventSink {
 public:
  // Asked for each event; an error refuses it.
  std::function<Error(const Event&)> refuse;

  Error Publish(const Context&, Event event) override {
    if (refuse) PLUVO_TRY(refuse(event));
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    return Error();
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Kinds(const RunID& run) {
    std::lock_guard lock(mu_);
    std::vector<std::string> kinds;
    for (const Event& e : events_) {
      if (e.run_id == run) kinds.push_back(e.kind.String());
    }
    return kinds;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

class StepClock : public Clock {
 public:
  Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

 private:
  std::mutex mu_;
  Time now_ = kT0;
};

// Opened once by the test; an engine waits for it or for its run to end.
class Gate {
 public:
  void Open() { open_.Fire(); }
  // True when the gate opened, false when ctx ended first.
  bool Wait(const Context& ctx) const { return open_.WaitOrEnd(ctx); }

 private:
  OneShot open_;
};

inline PromptPlan Prompt(std::string text = "hello") {
  return *PromptComposer{}.Compose({PromptSegment{.id = PromptSegmentID("turn"),
                                                  .role = "user",
                                                  .source = "test",
                                                  .precedence = "turn",
                                                  .content = std::move(text)}});
}

// An engine script that waits until its run ends and returns no error.
inline Result<RunResult> UntilCancelled(const Context& ctx, RunRequest&, EventSink&) {
  ctx.Wait();
  return RunResult{};
}

}  // namespace pluvo::agent::agenttest
