// Holds many open notification streams of one project over loopback HTTP, through the
// server, the notification route and the broker, publishes events at a fixed rate, and
// prints what the streams cost the server and how late the events reach the clients:
//   threads  the server process's threads before the first stream, right after every
//            stream opened, once the workers started for that burst have timed out, and
//            while the events are published;
//   RSS      the server process's resident memory at the same points;
//   delivery the time from Publish to the client reading the frame (p50, p99, max), from
//            a clock both processes share, and the frames read against those published.
// The clients are another process (one epoll loop a thread), so that the thread and memory
// figures are the server's own.
//
//   event_streams_bench [streams=10000] [seconds=10] [events_per_second=1000] [readers=4]
//                       [settle_seconds=31]
#include <arpa/inet.h>
#include <fcntl.h>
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
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/stream_bench_support.h"
#include "packages/base/log.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/generationroutes/fake_generation_service_test_support.h"

namespace {

using namespace pluvo::bench;

// What the client process and the server process share.
struct Shared {
  std::atomic<int> port{0};
  std::atomic<long> connected{0};  // streams whose connected frame arrived
  std::atomic<long> frames{0};     // event frames read
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::atomic<uint32_t> histogram[kBuckets];
};

long RssKiB() { return pluvo::bench::SelfStatus("VmRSS:", 0); }

// One client connection: the bytes after the last complete "id: t<ns>" line it has seen.
struct Client {
  int fd = -1;
  bool connected = false;
  std::string carry;
};

// Reads the frames of its streams; every event's id carries its publish time.
void ReadLoop(Shared* shared, std::vector<Client>* clients) {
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
      Client& client = (*clients)[events[k].data.u64];
      ssize_t got = ::recv(client.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (got <= 0) {
        if (got == 0) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, client.fd, nullptr);
        continue;
      }
      const int64_t now = MonotonicNs();
      client.carry.append(buf.data(), static_cast<size_t>(got));
      if (!client.connected &&
          client.carry.find("generation.notification.connected") != std::string::npos) {
        client.connected = true;
        shared->connected.fetch_add(1);
      }
      size_t end = 0;
      long frames = 0;
      for (size_t at = client.carry.find("id: t"); at != std::string::npos;
           at = client.carry.find("id: t", at + 1)) {
        size_t line_end = client.carry.find('\n', at);
        if (line_end == std::string::npos) break;
        int64_t sent = std::atoll(client.carry.c_str() + at + 5);
        RecordDelivery(shared->histogram, now, sent);
        ++frames;
        end = line_end;
      }
      if (frames > 0) shared->frames.fetch_add(frames, std::memory_order_relaxed);
      // An id line is short: what may begin one is all that needs keeping.
      size_t keep_from = std::max(end, client.carry.size() > 64 ? client.carry.size() - 64 : 0);
      client.carry.erase(0, keep_from);
    }
  }
  ::close(epoll_fd);
}

[[noreturn]] void RunClients(Shared* shared, long streams, int readers) {
  RaiseFileLimit();
  while (shared->port.load() == 0) std::this_thread::yield();
  const int port = shared->port.load();
  std::vector<std::vector<Client>> groups(readers);
  const std::string request =
      "GET /api/v1/generation/notifications/events?projectId=p1 HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  for (long i = 0; i < streams; ++i) {
    groups[i % readers].push_back(Client{.fd = OpenStreamOrExit(port, i, request)});
  }
  std::vector<std::thread> threads;
  for (auto& group : groups) threads.emplace_back(ReadLoop, shared, &group);
  for (auto& thread : threads) thread.join();
  shared->done.store(true);
  std::_Exit(0);
}

pluvo::domain::generationrecords::GenerationNotificationEvent EventAt(int64_t ns) {
  pluvo::domain::generationrecords::GenerationNotificationEvent event;
  event.id = "t" + std::to_string(ns);
  event.type = "generation.notification.created";
  event.project_id = "p1";
  auto& n = event.notification;
  n.id = "notification-0001";
  n.task_id = "task-0001";
  n.task_kind = "image";
  n.task_status = "completed";
  n.project_id = "p1";
  n.title = "Image generation finished";
  n.description = "4 images of \"a lighthouse at dusk\" are ready";
  n.asset_count = 4;
  n.created_at = "2026-01-02T03:04:05.123456789Z";
  n.updated_at = "2026-01-02T03:04:05.123456789Z";
  event.created_at = "2026-01-02T03:04:05.123456789Z";
  return event;
}

}  // namespace

int main(int argc, char** argv) {
  const long streams = argc > 1 ? std::atol(argv[1]) : 10000;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  const double rate = argc > 3 ? std::atof(argv[3]) : 1000;
  const int readers = argc > 4 ? std::atoi(argv[4]) : 4;
  const double settle = argc > 5 ? std::atof(argv[5]) : 31;
  if (streams < 1 || rate <= 0 || readers < 1) return 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The client process starts before this one has threads.
  Shared* shared = MapShared<Shared>();
  pid_t clients = ::fork();
  if (clients < 0) return 1;
  if (clients == 0) RunClients(shared, streams, readers);
  RaiseFileLimit();
  // Drop warnings (a client behind by a whole queue) would measure the logger.
  pluvo::log::SetDefault(pluvo::log::Logger(pluvo::log::NewJSONHandler(
      [](std::string_view) { return pluvo::Error(); }, pluvo::log::kError + 1)));

  namespace hg = pluvo::http::generationroutes;
  auto fake = std::make_shared<hg::testing::FakeGenerationService>();
  hg::GenerationTasks tasks = hg::NewGenerationTasks(fake);
  pluvo::httpserver::Router router;
  router.Handle("GET", "/api/v1/generation/notifications/events",
                [tasks](pluvo::httpserver::Request& req, pluvo::httpserver::ResponseWriter& w) {
                  tasks.HandleGenerationNotificationEvents(req, w);
                });
  router.Handle("GET", "/health",
                [](pluvo::httpserver::Request&, pluvo::httpserver::ResponseWriter& w) {
                  w.Write("ok").Ignore();
                });
  pluvo::httpserver::testing::TestServer server(router.AsHandler());
  // Idle is a server that has answered a request: its loops, timers and a worker are up.
  if (pluvo::bench::Exchange(server.port(),
                             {"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"})
          .empty()) {
    return 1;
  }
  const size_t idle_threads = Threads();
  const long idle_rss = RssKiB();
  std::printf("%ld streams of one project, %.0f events/s for %.0f s, %u hardware threads\n",
              streams, rate, seconds, std::thread::hardware_concurrency());
  std::printf("idle:        %zu threads, %.1f MiB RSS\n", idle_threads, idle_rss / 1024.0);
  shared->port.store(server.port());

  auto open_start = std::chrono::steady_clock::now();
  while (shared->connected.load() < streams) {
    if (std::chrono::steady_clock::now() - open_start > std::chrono::seconds(120)) {
      std::printf("only %ld of %ld streams opened\n", shared->connected.load(), streams);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double open_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - open_start).count();
  std::printf("open:        %zu threads (+%zu), %.1f MiB RSS (+%.1f), %ld streams in %.2f s\n",
              Threads(), Threads() - idle_threads, RssKiB() / 1024.0,
              (RssKiB() - idle_rss) / 1024.0, server.server().OpenStreams(), open_s);

  // Workers started for the burst of handlers stay a while: what remains after they timed
  // out is what the open streams cost.
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  std::printf("settled:     %zu threads (+%zu) after %.0f s, %.1f MiB RSS (+%.1f), %ld streams\n",
              Threads(), Threads() - idle_threads, settle, RssKiB() / 1024.0,
              (RssKiB() - idle_rss) / 1024.0, server.server().OpenStreams());

  const long events = static_cast<long>(seconds * rate);
  const int64_t period = static_cast<int64_t>(1e9 / rate);
  const int64_t start = MonotonicNs();
  size_t peak_threads = 0;
  long peak_rss = 0;
  for (long i = 0; i < events; ++i) {
    WaitUntil(start + i * period);
    fake->broker.Publish(EventAt(MonotonicNs()));
    if (i % static_cast<long>(rate / 4 + 1) == 0) {
      peak_threads = std::max(peak_threads, Threads());
      peak_rss = std::max(peak_rss, RssKiB());
    }
  }
  const double publish_s = (MonotonicNs() - start) / 1e9;
  // What is still on its way arrives, or is counted as lost.
  const long want = events * streams;
  auto drain_start = std::chrono::steady_clock::now();
  while (shared->frames.load() < want &&
         std::chrono::steady_clock::now() - drain_start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("publishing:  %zu threads at most (+%zu), %.1f MiB RSS at most (+%.1f)\n",
              peak_threads, peak_threads - idle_threads, peak_rss / 1024.0,
              (peak_rss - idle_rss) / 1024.0);
  std::printf(
      "delivery:    p50 %.2f ms, p99 %.2f ms, max %.2f ms; %ld of %ld frames read "
      "(%.0f frames/s over %.2f s of publishing)\n",
      Percentile(shared->histogram, 0.5), Percentile(shared->histogram, 0.99),
      Percentile(shared->histogram, 1.0), shared->frames.load(), want,
      shared->frames.load() / publish_s, publish_s);
  shared->stop.store(true);
  int status = 0;
  ::waitpid(clients, &status, 0);
  return 0;
}
