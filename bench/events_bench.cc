// Fans 100,000 agent events out to 100 subscribers and prints how many events per second
// one publisher gets through the broker, in two settings:
//   fan-out       the subscribers' queues are emptied between bursts of 256 events, so the
//                 figure is the broker's own cost of handing each event to every queue;
//   live readers  every subscriber has a thread of its own reading while events arrive,
//                 as the session streams do.
// Then it sends as many generation notifications to as many notification streams, over
// loopback HTTP through the stream handler and the server's response writer, and prints the
// frames per second the clients read and the server CPU each frame cost:
//   http streams  the clients are another process, so that the CPU figure is the server's;
//                 the publisher stays at most a window of events ahead of the slowest
//                 client, below the queues' bound, so that nothing is dropped.
//
//   events_bench [events] [subscribers]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback.h"
#include "packages/base/context.h"
#include "packages/base/log.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/generationroutes/fake_generation_service_test_support.h"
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

// What the reader process and the server process share: the frames each client has read.
struct StreamCounters {
  static constexpr int kMax = 1024;
  std::atomic<long> frames[kMax];
  std::atomic<int> port{0};
  std::atomic<bool> stop{false};
};

StreamCounters* SharedCounters() {
  void* mem = ::mmap(nullptr, sizeof(StreamCounters), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) std::abort();
  return new (mem) StreamCounters();
}

double CPUSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto sec = [](timeval t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(usage.ru_utime) + sec(usage.ru_stime);
}

double ThreadCPUSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  auto sec = [](timeval t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(usage.ru_utime) + sec(usage.ru_stime);
}

// The client process: one connection and thread per stream, counting the frames read (an
// empty line ends each; the chunk framing around them has none).
[[noreturn]] void ReadStreams(StreamCounters* counters, int subscribers) {
  while (counters->port.load() == 0) std::this_thread::yield();
  const int port = counters->port.load();
  std::vector<std::thread> readers;
  for (int i = 0; i < subscribers; ++i) {
    readers.emplace_back([counters, port, i] {
      const int fd = pluvo::bench::ConnectLoopback(port);
      if (fd < 0 ||
          !pluvo::bench::SendAll(fd,
                                 "GET /api/v1/generation/notifications/events HTTP/1.1\r\n"
                                 "Host: 127.0.0.1\r\n\r\n")) {
        std::abort();
      }
      std::vector<char> buf(256 * 1024);
      char last = 0;
      long frames = 0;
      while (!counters->stop.load(std::memory_order_relaxed)) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        for (ssize_t k = 0; k < n; ++k) {
          if (buf[k] == '\n' && last == '\n') ++frames;
          last = buf[k];
        }
        counters->frames[i].store(frames, std::memory_order_release);
      }
      ::close(fd);
    });
  }
  for (auto& reader : readers) reader.join();
  std::_Exit(0);
}

pluvo::domain::generationrecords::GenerationNotificationEvent NotificationEvent() {
  pluvo::domain::generationrecords::GenerationNotificationEvent event;
  event.id = "notification-event-0001";
  event.type = "generation.notification.created";
  event.project_id = "project-1";
  auto& n = event.notification;
  n.id = "notification-0001";
  n.task_id = "task-0001";
  n.task_kind = "image";
  n.task_status = "completed";
  n.project_id = "project-1";
  n.title = "Image generation finished";
  n.description = "4 images of \"a lighthouse at dusk\" are ready";
  n.asset_count = 4;
  n.created_at = "2026-01-02T03:04:05.123456789Z";
  n.updated_at = "2026-01-02T03:04:05.123456789Z";
  event.created_at = "2026-01-02T03:04:05.123456789Z";
  return event;
}

void HTTPStreams(StreamCounters* counters, long events, int subscribers) {
  namespace hg = pluvo::http::generationroutes;
  auto fake = std::make_shared<hg::testing::FakeGenerationService>();
  hg::GenerationTasks tasks = hg::NewGenerationTasks(fake);
  pluvo::httpserver::Router router;
  router.Handle("GET", "/api/v1/generation/notifications/events",
                [tasks](pluvo::httpserver::Request& req, pluvo::httpserver::ResponseWriter& w) {
                  tasks.HandleGenerationNotificationEvents(req, w);
                });
  pluvo::httpserver::testing::TestServer server(router.AsHandler());
  counters->port.store(server.port());
  auto least = [&] {
    long low = counters->frames[0].load(std::memory_order_acquire);
    for (int i = 1; i < subscribers; ++i)
      low = std::min(low, counters->frames[i].load(std::memory_order_acquire));
    return low;
  };
  // Every stream is open (its connected frame read) before the first event.
  while (least() < 1) std::this_thread::yield();

  const auto event = NotificationEvent();
  constexpr long kWindow = 64;
  const double cpu_start = CPUSeconds();
  const double publisher_start = ThreadCPUSeconds();
  auto start = Clock::now();
  long slowest = 0;
  for (long i = 0; i < events; ++i) {
    // The wait gives its core away: on a busy machine a spinning publisher takes it from
    // the server's event loops and the clients it waits for.
    while (i - slowest >= kWindow) {
      slowest = least() - 1;
      if (i - slowest >= kWindow) std::this_thread::yield();
    }
    fake->broker.Publish(event);
  }
  while (least() - 1 < events) std::this_thread::yield();
  auto end = Clock::now();
  const double publisher = ThreadCPUSeconds() - publisher_start;
  const double cpu = CPUSeconds() - cpu_start - publisher;
  const long frames = events * subscribers;
  std::printf(
      "http streams: %.0f frames/s (%.3f s, %ld frames), %.2f us server CPU a frame besides "
      "the publisher\n",
      frames / Seconds(end - start), Seconds(end - start), frames, cpu * 1e6 / frames);
  counters->stop.store(true);
}

}  // namespace

int main(int argc, char** argv) {
  const long events = argc > 1 ? std::atol(argv[1]) : 100000;
  const int subscribers = argc > 2 ? std::atoi(argv[2]) : 100;
  if (subscribers < 1 || subscribers > StreamCounters::kMax) return 2;
  // Each figure shows as it is known, also when the output is a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The client process starts before this one has threads.
  StreamCounters* counters = SharedCounters();
  pid_t readers = ::fork();
  if (readers < 0) return 1;
  if (readers == 0) ReadStreams(counters, subscribers);
  // Drop warnings would measure the logger, not the broker.
  pluvo::log::SetDefault(pluvo::log::Logger(pluvo::log::NewJSONHandler(
      [](std::string_view) { return pluvo::Error(); }, pluvo::log::kError + 1)));
  std::printf("%ld events to %d subscribers, %u hardware threads\n", events, subscribers,
              std::thread::hardware_concurrency());
  FanOut(events, subscribers);
  LiveReaders(events, subscribers);
  HTTPStreams(counters, events, subscribers);
  int status = 0;
  ::waitpid(readers, &status, 0);
  return 0;
}
