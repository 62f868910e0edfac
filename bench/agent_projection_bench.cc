// Streams 10,000 ".delta" events of one run to one subscriber and prints events per second
// and the p50 and p99 latency from publish to receipt, in two settings over the same kind
// of session journal in a temporary workspace:
//   projector   coordinator events through the coordinator event projector, the broker,
//               the journal and the subscriber's queue;
//   broker      the same UI events published straight into the broker.
// Then it splits a 1 MiB final answer holding 10,000 braces and prints the median time.
//
//   agent_projection_bench [events]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packages/agent/event.h"
#include "packages/base/context.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/agentapp/coordinator_event_projector.h"
#include "services/server/internal/service/agentapp/projection/final_response.h"
#include "services/server/internal/service/agentevents/normalize.h"
#include "services/server/internal/service/chat/service.h"
#include "services/server/internal/service/events/broker.h"

namespace {

namespace ag = pluvo::agent;
using pluvo::Clock;
using pluvo::Context;
using pluvo::service::agentapp::CoordinatorEventProjector;
using pluvo::service::agentcontracts::AgentEvent;
using pluvo::service::events::AgentEventBroker;

struct Figures {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// publish(i) sends event i, whose delta is its decimal index.
template <typename Publish>
Figures Run(const std::string& workspace, int n, Publish publish_with) {
  auto chat = pluvo::service::chat::NewService(workspace, nullptr, nullptr, pluvo::Error());
  const Context ctx = Context::Background();
  AgentEventBroker broker(
      [&](const AgentEvent& e) { return chat->AppendAgentEvent(ctx, e); },
      [](AgentEvent e) {
        return pluvo::service::agentevents::NormalizeAgentEventForPersistence(std::move(e));
      });
  auto sub = broker.Subscribe();
  std::vector<Clock::time_point> sent(n), received(n);
  std::atomic<int> got{0};
  std::thread reader([&] {
    while (got.load() < n) {
      auto ev = sub.Events().Receive(ctx);
      if (!ev.ok()) return;
      const int i = std::atoi((*ev)->delta.c_str());
      if (i >= 0 && i < n) received[i] = Clock::now();
      got.fetch_add(1);
    }
  });
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    // Stay below the queue's bound so that nothing is dropped.
    while (i - got.load() > 200) std::this_thread::yield();
    sent[i] = Clock::now();
    publish_with(broker, i);
  }
  reader.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> lat;
  for (int i = 0; i < n; ++i) {
    lat.push_back(std::chrono::duration<double, std::micro>(received[i] - sent[i]).count());
  }
  std::sort(lat.begin(), lat.end());
  return {n / secs, lat[n / 2], lat[std::min(n - 1, n * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  pluvo::testsupport::TempDir dir("agent-projection-bench");

  const Figures broker_only = Run(dir.path() + "/broker", n, [](AgentEventBroker& b, int i) {
    b.Publish(AgentEvent{.id = "event-" + std::to_string(i),
                         .session_id = "s1",
                         .type = "agent.message.delta",
                         .message = std::to_string(i),
                         .created_at = "2026-01-02T03:04:05.123456789Z",
                         .run_id = "r1",
                         .item_id = "m1",
                         .phase = "final_answer",
                         .delta = std::to_string(i)});
  });
  std::unique_ptr<CoordinatorEventProjector> projector;
  const Figures projected = Run(dir.path() + "/projector", n, [&](AgentEventBroker& b, int i) {
    if (!projector) {
      projector = std::make_unique<CoordinatorEventProjector>(
          [&b](AgentEvent e) { b.Publish(std::move(e)); }, nullptr, nullptr);
    }
    ag::Event e{.id = ag::EventID("event-" + std::to_string(i)),
                .sequence = static_cast<uint64_t>(i + 1),
                .project_id = ag::ProjectID("global"),
                .session_id = ag::SessionID("s1"),
                .run_id = ag::RunID("r1"),
                .kind = ag::EventKind(ag::kEventMessageDelta),
                .created_at = pluvo::Time::Now(),
                .message = ag::MessageEvent{.item_id = "m1",
                                            .role = ag::MessageRole("assistant"),
                                            .phase = ag::MessagePhase("final_answer"),
                                            .delta = std::to_string(i)}};
    if (pluvo::Error err = projector->Publish(Context::Background(), std::move(e))) {
      std::fprintf(stderr, "projecting: %s\n", err.Message().c_str());
      std::exit(1);
    }
  });
  std::printf("%-10s %12s %10s %10s\n", "setting", "events/s", "p50 us", "p99 us");
  for (const auto& [name, f] :
       {std::pair{"broker", broker_only}, std::pair{"projector", projected}}) {
    std::printf("%-10s %12.0f %10.1f %10.1f\n", name, f.per_second, f.p50_us, f.p99_us);
  }

  // Objects opened inside arrays and never closed: a split that read on from every brace
  // would read the rest of the answer 10,000 times.
  std::string answer;
  int braces = 0;
  while (braces < 9998) {
    answer += R"({"a":[1,")" + std::string(94, 'x') + "\",";
    ++braces;
  }
  // No object at the end carries an answer, so every brace is a candidate.
  answer += "\n{\"message\":\"\"}";
  braces += 2;
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    auto split = pluvo::service::agentapp::projection::SplitAgentResponseObject(answer);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!split.object.empty()) {
      std::fprintf(stderr, "split found an object\n");
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("split of %zu bytes with %d braces: %.2f ms (median of 5)\n", answer.size(), braces,
              ms[2]);
  return 0;
}
