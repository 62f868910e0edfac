// Follows one agent session from many event streams of one project over loopback HTTP,
// through the server, the agent event route and the broker, publishes the session's events
// at a fixed rate, and prints, for one stream and then for many in the same run, what the
// streams cost the server and how late the events reach the clients:
//   threads  the server process's threads before the streams, once they have opened and the
//            workers started for that burst have timed out (held), and while publishing;
//   delivery the time from Publish to the client reading the frame (p50, p99, max), from a
//            clock both processes share, and the frames read against those expected;
//   CPU      the server process's CPU time from the first Publish until the last frame was
//            read; what the many streams cost over the one, divided by the frames they read
//            over the one's, is the fan-out's CPU per extra frame (one more subscriber), and
//            the kernel's part of it: a write over loopback also pays for the receiving
//            end's TCP work and the reader's wake-up.
// Every stream follows the same session, so each event goes to every stream. The clients
// are another process (one epoll loop a thread), so that the figures are the server's own.
//
//   agent_event_streams_bench [streams=100] [seconds=10] [events_per_second=1000]
//                             [settle_seconds=31]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/stream_bench_support.h"
#include "packages/base/log.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/agentroutes/agent_events.h"
#include "services/server/internal/service/events/broker.h"

namespace {

namespace contracts = pluvo::service::agentcontracts;
using namespace pluvo::bench;

constexpr int kReaders = 4;

// What the client process and the server process share. The server sets streams and
// bumps phase; the clients open that many streams, read them until stop, close them and
// report the phase done.
struct Shared {
  std::atomic<int> port{0};
  std::atomic<int> phase{0};
  std::atomic<int> done_phase{0};
  std::atomic<long> streams{0};
  std::atomic<long> connected{0};  // streams whose connected frame arrived
  std::atomic<long> frames{0};     // event frames read
  std::atomic<bool> stop{false};
  std::atomic<bool> quit{false};
  std::atomic<uint32_t> histogram[kBuckets];
};

struct StreamClient {
  int fd = -1;
  bool connected = false;
  std::string carry;
};

// Each event's id carries its publish time: "id":"t<ns>" in the frame's data.
constexpr std::string_view kStamp = "\"id\":\"t";

void ReadLoop(Shared* shared, std::vector<StreamClient>* clients) {
  int epoll_fd = ::epoll_create1(0);
  for (size_t i = 0; i < clients->size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, (*clients)[i].fd, &ev);
  }
  std::vector<epoll_event> events(256);
  std::vector<char> buf(256 * 1024);
  while (!shared->stop.load(std::memory_order_relaxed)) {
    int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      StreamClient& client = (*clients)[events[k].data.u64];
      ssize_t got = ::recv(client.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (got <= 0) {
        if (got == 0) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, client.fd, nullptr);
        continue;
      }
      const int64_t now = MonotonicNs();
      client.carry.append(buf.data(), static_cast<size_t>(got));
      if (!client.connected &&
          client.carry.find("agent.session.replay.completed") != std::string::npos) {
        client.connected = true;
        shared->connected.fetch_add(1);
      }
      size_t end = 0;
      long frames = 0;
      for (size_t at = client.carry.find(kStamp); at != std::string::npos;
           at = client.carry.find(kStamp, at + 1)) {
        const size_t close = client.carry.find('"', at + kStamp.size());
        if (close == std::string::npos) break;
        int64_t sent = std::atoll(client.carry.c_str() + at + kStamp.size());
        RecordDelivery(shared->histogram, now, sent);
        ++frames;
        end = close;
      }
      if (frames > 0) shared->frames.fetch_add(frames, std::memory_order_relaxed);
      size_t keep_from = std::max(end, client.carry.size() > 64 ? client.carry.size() - 64 : 0);
      client.carry.erase(0, keep_from);
    }
  }
  ::close(epoll_fd);
}

[[noreturn]] void RunClients(Shared* shared) {
  RaiseFileLimit();
  while (shared->port.load() == 0) std::this_thread::yield();
  const int port = shared->port.load();
  const std::string request =
      "GET /api/v1/projects/p1/agent/sessions/s1/events HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  for (int seen = 0;;) {
    while (shared->phase.load() == seen && !shared->quit.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (shared->quit.load()) std::_Exit(0);
    seen = shared->phase.load();
    const long streams = shared->streams.load();
    std::vector<std::vector<StreamClient>> groups(kReaders);
    for (long i = 0; i < streams; ++i) {
      groups[i % kReaders].push_back(StreamClient{.fd = OpenStreamOrExit(port, i, request)});
    }
    std::vector<std::thread> threads;
    for (auto& group : groups) threads.emplace_back(ReadLoop, shared, &group);
    for (auto& thread : threads) thread.join();
    for (auto& group : groups) {
      for (StreamClient& client : group) ::close(client.fd);
    }
    shared->done_phase.store(seen);
  }
}

// The facade's event operations over a real broker: every session exists, and no journal
// holds anything to replay.
class BenchEventService : public pluvo::http::agentroutes::AgentEventService {
 public:
  std::pair<pluvo::service::agentapp::sessions::AgentSessionStatus, pluvo::Error>
  AgentSessionStatusForProject(const pluvo::Context&, std::string_view session_id,
                               std::string_view) override {
    pluvo::service::agentapp::sessions::AgentSessionStatus status;
    status.session_id = std::string(session_id);
    return {status, pluvo::Error()};
  }
  pluvo::Result<std::vector<contracts::AgentEvent>> LoadAgentEvents(const pluvo::Context&,
                                                                    std::string_view,
                                                                    std::string_view, int64_t,
                                                                    int) override {
    return std::vector<contracts::AgentEvent>();
  }
  std::string NewEventID() override { return "notice-" + std::to_string(++ids_); }
  pluvo::service::events::AgentEventSubscription SubscribeAgentEvents() override {
    return broker.Subscribe();
  }

  // The journal's part: each event gets the next sequence.
  pluvo::service::events::AgentEventBroker broker{
      [this](const contracts::AgentEvent& event) -> pluvo::Result<contracts::AgentEvent> {
        contracts::AgentEvent stored = event;
        stored.sequence = ++sequence_;
        return stored;
      }};

 private:
  std::atomic<long> ids_{0};
  std::atomic<int64_t> sequence_{0};
};

contracts::AgentEvent EventAt(int64_t ns) {
  contracts::AgentEvent event;
  event.id = "t" + std::to_string(ns);
  event.session_id = "s1";
  event.project_id = "p1";
  event.type = std::string(contracts::kTypeMessageDelta);
  event.run_id = "run-0001";
  event.turn_id = "turn-0001";
  event.item_id = "item-0001";
  event.delta = "灯笼一盏接一盏亮起，夜市的人声渐渐";
  event.created_at = "2026-01-02T03:04:05.123456789Z";
  return event;
}

// The server process's CPU time so far, all of it and the kernel's part.
struct CPUMicros {
  double total = 0;
  double kernel = 0;
};

CPUMicros ProcessCPUMicros() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto micros = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return {micros(usage.ru_utime) + micros(usage.ru_stime), micros(usage.ru_stime)};
}

struct PhaseResult {
  double cpu_us = 0;
  double kernel_us = 0;  // of cpu_us: mostly the loopback sends, which the sender pays for
  size_t held_threads = 0;
  size_t peak_threads = 0;
  double p50 = 0, p99 = 0, max = 0;
  long frames = 0, want = 0;
};

PhaseResult RunPhase(Shared* shared, BenchEventService& service, int phase, long streams,
                     double seconds, double rate, double settle, size_t idle_threads) {
  const size_t threads_before = Threads();
  for (auto& bucket : shared->histogram) bucket.store(0, std::memory_order_relaxed);
  shared->frames.store(0);
  shared->connected.store(0);
  shared->stop.store(false);
  shared->streams.store(streams);
  shared->phase.store(phase);
  auto open_start = std::chrono::steady_clock::now();
  while (shared->connected.load() < streams &&
         std::chrono::steady_clock::now() - open_start < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Workers started for the burst of handlers stay a while: what remains after they timed
  // out is what the open streams hold.
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  PhaseResult result;
  result.held_threads = Threads();
  std::printf("%4ld streams: %ld connected, %zu threads held after %.0f s (+%zu over idle)\n",
              streams, shared->connected.load(), result.held_threads, settle,
              result.held_threads - idle_threads);

  const long events = static_cast<long>(seconds * rate);
  const int64_t period = static_cast<int64_t>(1e9 / rate);
  const CPUMicros cpu_start = ProcessCPUMicros();
  const int64_t start = MonotonicNs();
  for (long i = 0; i < events; ++i) {
    WaitUntil(start + i * period);
    service.broker.Publish(EventAt(MonotonicNs()));
    if (i % static_cast<long>(rate / 4 + 1) == 0) {
      result.peak_threads = std::max(result.peak_threads, Threads());
    }
  }
  result.want = events * streams;
  auto drain_start = std::chrono::steady_clock::now();
  while (shared->frames.load() < result.want &&
         std::chrono::steady_clock::now() - drain_start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const CPUMicros cpu_end = ProcessCPUMicros();
  result.cpu_us = cpu_end.total - cpu_start.total;
  result.kernel_us = cpu_end.kernel - cpu_start.kernel;
  result.frames = shared->frames.load();
  result.p50 = Percentile(shared->histogram, 0.5);
  result.p99 = Percentile(shared->histogram, 0.99);
  result.max = Percentile(shared->histogram, 1.0);
  std::printf(
      "%4ld streams: publishing %zu threads at most; delivery p50 %.2f ms, p99 %.2f ms, "
      "max %.2f ms; %ld of %ld frames read; server CPU %.0f ms (kernel %.0f ms)\n",
      streams, result.peak_threads, result.p50, result.p99, result.max, result.frames, result.want,
      result.cpu_us / 1000, result.kernel_us / 1000);
  shared->stop.store(true);
  while (shared->done_phase.load() != phase) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The closed streams end their handlers, at the next write, before the next phase
  // counts threads.
  auto close_start = std::chrono::steady_clock::now();
  while (Threads() > threads_before &&
         std::chrono::steady_clock::now() - close_start < std::chrono::seconds(40)) {
    service.broker.Publish(EventAt(MonotonicNs()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const long streams = argc > 1 ? std::atol(argv[1]) : 100;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  const double rate = argc > 3 ? std::atof(argv[3]) : 1000;
  const double settle = argc > 4 ? std::atof(argv[4]) : 31;
  if (streams < 1 || rate <= 0 || seconds <= 0) return 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The client process starts before this one has threads.
  Shared* shared = MapShared<Shared>();
  pid_t clients = ::fork();
  if (clients < 0) return 1;
  if (clients == 0) RunClients(shared);
  RaiseFileLimit();
  // Drop warnings (a client behind by a whole queue) would measure the logger.
  pluvo::log::SetDefault(pluvo::log::Logger(pluvo::log::NewJSONHandler(
      [](std::string_view) { return pluvo::Error(); }, pluvo::log::kError + 1)));

  auto service = std::make_shared<BenchEventService>();
  const pluvo::http::agentroutes::AgentEvents events =
      pluvo::http::agentroutes::NewAgentEvents(service);
  pluvo::httpserver::Router router;
  router.Handle("GET", "/api/v1/projects/:projectId/agent/sessions/:sessionId/events",
                [events](pluvo::httpserver::Request& req, pluvo::httpserver::ResponseWriter& w) {
                  events.HandleAgentEvents(req, w);
                });
  pluvo::httpserver::testing::TestServer server(router.AsHandler());
  const size_t idle_threads = Threads();
  std::printf("one session of one project, %.0f events/s for %.0f s, %u hardware threads\n", rate,
              seconds, std::thread::hardware_concurrency());
  std::printf("idle: %zu threads\n", idle_threads);
  shared->port.store(server.port());

  const PhaseResult one = RunPhase(shared, *service, 1, 1, seconds, rate, settle, idle_threads);
  const PhaseResult many =
      RunPhase(shared, *service, 2, streams, seconds, rate, settle, idle_threads);
  std::printf("%ld streams against 1: p99 %.2f ms against %.2f ms, %zu threads held against %zu\n",
              streams, many.p99, one.p99, many.held_threads, one.held_threads);
  if (many.frames > one.frames) {
    const double per_frame =
        (many.cpu_us - one.cpu_us) / static_cast<double>(many.frames - one.frames);
    const double kernel_per_frame =
        (many.kernel_us - one.kernel_us) / static_cast<double>(many.frames - one.frames);
    const double one_per_frame = one.cpu_us / static_cast<double>(std::max(one.frames, 1L));
    std::printf(
        "fan-out: %.2f us server CPU per extra frame, %.2f us of it in the kernel (one stream: "
        "%.2f us per frame; ratio %.2fx)\n",
        per_frame, kernel_per_frame, one_per_frame, per_frame / one_per_frame);
  }
  shared->quit.store(true);
  int status = 0;
  ::waitpid(clients, &status, 0);
  return 0;
}
