// Fans 100,000 agent events out to 100 subscribers and prints how many events per second
// one publisher gets through the broker, in two settings:
//   fan-out       the subscribers' queues are emptied between bursts of 256 events, so the
//                 figure is the broker's own cost of handing each event to every queue;
//   live readers  every subscriber has a thread of its own reading while events arrive,
//                 as the session streams do.
//
//   events_bench [events] [subscribers]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/log.h"
#include "services/server/internal/service/events/broker.h"

namespace {

using pluvo::Clock;
using pluvo::service::events::AgentEvent;
using pluvo::service::events::AgentEventBroker;
using pluvo::service::events::AgentEventPtr;
using pluvo::service::events::AgentEventSubscription;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

AgentEvent DeltaEvent() {
  AgentEvent event;
  event.id = "bench";
  event.session_id = "session-1";
  event.project_id = "project-1";
  event.type = "agent.message.delta";
  event.run_id = "run-1";
  event.item_id = "item-1";
  event.delta = "a streamed fragment of a model answer";
  event.created_at = "2026-01-02T03:04:05.123456789Z";
  return event;
}

void FanOut(long events, int subscribers) {
  AgentEventBroker broker;
  std::vector<AgentEventSubscription> subs;
  for (int i = 0; i < subscribers; ++i) subs.push_back(broker.Subscribe());
  const AgentEvent event = DeltaEvent();
  constexpr long kBurst = 256;
  Clock::duration publishing{};
  long delivered = 0;
  for (long done = 0; done < events;) {
    long burst = std::min(kBurst, events - done);
    auto start = Clock::now();
    for (long i = 0; i < burst; ++i) broker.Publish(event);
    publishing += Clock::now() - start;
    done += burst;
    for (auto& sub : subs) {
      while (AgentEventPtr e = sub.Events().TryReceive()) ++delivered;
    }
  }
  std::printf("fan-out:      %.0f events/s (%.3f s publishing, %ld of %ld delivered)\n",
              events / Seconds(publishing), Seconds(publishing), delivered, events * subscribers);
}

void LiveReaders(long events, int subscribers) {
  AgentEventBroker broker;
  std::vector<AgentEventSubscription> subs;
  for (int i = 0; i < subscribers; ++i) subs.push_back(broker.Subscribe());
  auto [ctx, cancel] = pluvo::WithCancel(pluvo::Context::Background());
  std::atomic<long> delivered{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < subscribers; ++i) {
    readers.emplace_back([&, i, parent = ctx] {
      // Each stream has a context of its own, as each request does.
      auto [ctx, done] = pluvo::WithCancel(parent);
      long mine = 0;
      while (true) {
        auto batch = subs[i].Events().ReceiveAll(ctx);
        if (!batch.ok()) break;
        mine += static_cast<long>(batch->size());
      }
      delivered += mine;
    });
  }
  const AgentEvent event = DeltaEvent();
  auto start = Clock::now();
  for (long i = 0; i < events; ++i) broker.Publish(event);
  auto published = Clock::now();
  for (auto& sub : subs) {
    while (sub.Events().Size() > 0) std::this_thread::yield();
  }
  cancel();
  readers.clear();
  const long offered = events * subscribers;
  std::printf("live readers: %.0f events/s (%.3f s publishing, %ld of %ld delivered)\n",
              events / Seconds(published - start), Seconds(published - start), delivered.load(),
              offered);
}

}  // namespace

int main(int argc, char** argv) {
  const long events = argc > 1 ? std::atol(argv[1]) : 100000;
  const int subscribers = argc > 2 ? std::atoi(argv[2]) : 100;
  // Drop warnings would measure the logger, not the broker.
  pluvo::log::SetDefault(pluvo::log::Logger(pluvo::log::NewJSONHandler(
      [](std::string_view) { return pluvo::Error(); }, pluvo::log::kError + 1)));
  std::printf("%ld events to %d subscribers, %u hardware threads\n", events, subscribers,
              std::thread::hardware_concurrency());
  FanOut(events, subscribers);
  LiveReaders(events, subscribers);
  return 0;
}
