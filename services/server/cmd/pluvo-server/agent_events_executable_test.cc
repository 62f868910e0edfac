// Follows an agent session of the real executable, raw and with the npm EventSource client:
// the connected event, the replay of the session's journal with each event's id, the
// replay's end, the ping of a quiet stream, and the client's own reconnect after a restart,
// which resumes after the last id it saw.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/subprocess.h"
#include "services/server/cmd/pluvo-server/testing/serve_child.h"

namespace pluvo::cmd {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::Child;
using testing::ServeTest;

constexpr char kDeltaType[] = "agent.message.delta";

class AgentEventsExecutableTest : public ServeTest {
 protected:
  // Appends the events first..last of a global session to its journal.
  void AppendJournal(const std::string& session, int first, int last) {
    const fs::path dir = fs::path(Workspace()) / ".quorvel-pluvo" / "agent-sessions";
    fs::create_directories(dir);
    std::ofstream out(dir / (session + ".jsonl"), std::ios::app | std::ios::binary);
    for (int n = first; n <= last; ++n) {
      out << json{{"id", "event-" + std::to_string(n)},
                  {"sequence", n},
                  {"sessionId", session},
                  {"type", kDeltaType},
                  {"message", ""},
                  {"runId", "run-1"},
                  {"delta", "第" + std::to_string(n) + "段"}}
                 .dump()
          << "\n";
    }
  }

  // The EventSource client on the session's stream; its events, one JSON object a line.
  std::unique_ptr<Subprocess> Follow(int port, const std::string& session,
                                     std::vector<std::string> extra) {
    std::vector<std::string> args = {PLUVO_NODE,
                                     std::string(PLUVO_CMD_TESTDATA) + "/agent_events_client.cjs",
                                     "--npm",
                                     PLUVO_NPM_DIR,
                                     "--types",
                                     kDeltaType,
                                     "--url",
                                     "http://127.0.0.1:" + std::to_string(port) +
                                         "/api/v1/agent/sessions/" + session + "/events" + query_};
    args.insert(args.end(), extra.begin(), extra.end());
    Result<std::unique_ptr<Subprocess>> child =
        Subprocess::Start(Context::Background(), {.path = "/usr/bin/env",
                                                  .args = std::move(args),
                                                  .env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"},
                                                  .stderr_to_stdout = true});
    if (!child.ok()) {
      ADD_FAILURE() << child.error().Message();
      return nullptr;
    }
    return std::move(*child);
  }

  // The next event the client printed; a line that is no JSON is kept as text.
  static std::optional<json> Next(Subprocess& client, std::string& log) {
    Result<std::optional<std::string>> line = client.ReadLine(1 << 20);
    if (!line.ok() || !line->has_value()) return std::nullopt;
    log += **line + "\n";
    json event = json::parse(**line, nullptr, false);
    if (event.is_discarded()) return json{{"type", "text"}, {"text", **line}};
    return event;
  }

  std::string query_;
};

std::string NewGlobalSession(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  httplib::Result created = client.Post("/api/v1/agent/sessions", "{}", "application/json");
  if (!created || created->status != 200) return "";
  return json::parse(created->body, nullptr, false)["data"].value("sessionId", "");
}

// What curl -N shows: the connected frame without an id, the replayed frames with theirs,
// the end of the replay; an unknown session is a JSON 404.
TEST_F(AgentEventsExecutableTest, TheRawStreamStartsConnectedThenReplays) {
  Child serve({"--workspace", Workspace()}, Env());
  const int port = BannerPort(serve);
  ASSERT_GT(port, 0);
  const std::string session = NewGlobalSession(port);
  ASSERT_FALSE(session.empty()) << serve.Stderr();
  AppendJournal(session, 1, 3);

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  std::string head;
  int status = 0;
  std::string content_type;
  httplib::Result res = client.Get(
      "/api/v1/agent/sessions/" + session + "/events",
      [&](const httplib::Response& r) {
        status = r.status;
        content_type = r.get_header_value("Content-Type");
        return true;
      },
      [&](const char* data, size_t size) {
        head.append(data, size);
        return head.find("event: agent.session.replay.completed\n") == std::string::npos;
      });
  EXPECT_EQ(status, 200);
  EXPECT_EQ(content_type.substr(0, 17), "text/event-stream") << content_type;
  const size_t connected = head.find("event: agent.session.connected\n");
  ASSERT_EQ(connected, 0u) << head;
  const size_t first_end = head.find("\n\n");
  ASSERT_NE(first_end, std::string::npos) << head;
  EXPECT_EQ(head.substr(0, first_end).find("id:"), std::string::npos) << head;
  const size_t replayed = head.find("id: 1\n");
  const size_t completed = head.find("event: agent.session.replay.completed\n");
  ASSERT_NE(replayed, std::string::npos) << head;
  EXPECT_LT(replayed, head.find("id: 3\n")) << head;
  EXPECT_LT(head.find("id: 3\n"), completed) << head;
  const size_t completed_end = head.find("\n\n", completed);
  EXPECT_EQ(head.substr(completed, completed_end - completed).find("id:"), std::string::npos)
      << head;

  httplib::Result unknown = client.Get("/api/v1/agent/sessions/session-0000000000000000/events");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(json::parse(unknown->body, nullptr, false).value("message", ""),
            "agent session not found")
      << unknown->body;
  EXPECT_EQ(testing::ExitCodeAfterSignal(serve, SIGINT, 20s), 0) << serve.Stderr();
}

// The threads of a process, as the kernel lists them.
size_t TaskCount(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// Opens count raw event streams of path at once and reads each until its replay has ended;
// gives how many got there.
int OpenStreams(int port, const std::string& path, int count, std::vector<int>* fds) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<pollfd> waiting;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    fds->push_back(fd);
    waiting.push_back({fd, POLLIN, 0});
  }
  std::vector<std::string> got(waiting.size());
  int opened = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::vector<bool> done(waiting.size(), false);
  while (opened < static_cast<int>(waiting.size()) && std::chrono::steady_clock::now() < deadline) {
    if (::poll(waiting.data(), waiting.size(), 200) <= 0) continue;
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (done[i] || (waiting[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[16384];
      ssize_t n = ::recv(waiting[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        done[i] = true;
        waiting[i].events = 0;
        continue;
      }
      got[i].append(buf, static_cast<size_t>(n));
      if (got[i].find("agent.session.replay.completed") != std::string::npos) {
        done[i] = true;
        waiting[i].events = 0;
        ++opened;
      }
    }
  }
  return opened;
}

// A burst of streams of one session, on a server with two processors as a small machine
// gives it: opening them is short work for the processors, which the server's workers take
// in turn. It starts a few dozen threads at most, not one for every few streams, however
// long the burst keeps the workers busy.
TEST_F(AgentEventsExecutableTest, ABurstOfStreamsOfOneSessionStartsFewThreads) {
  constexpr int kStreams = 2000;
  // While they open, the pool may add workers for a while on a busy machine (how many
  // depends on the load; the bench measures it), but never past its ceiling of 256, which a
  // worker held per stream would pass many times over. Once they are open, the added workers
  // leave and the streams cost no thread.
  constexpr size_t kMostExtraThreadsWhileOpening = 256;
  constexpr size_t kMostExtraThreadsOpen = 64;
  // Every stream is a descriptor here.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_max, static_cast<rlim_t>(kStreams + 256));
  const rlimit files_before = files;
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  // The child takes the processors of the thread that starts it.
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, picked = 0; cpu < CPU_SETSIZE && picked < 2; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &two);
      ++picked;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  Child serve({"--workspace", Workspace()}, Env());
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  const int port = BannerPort(serve);
  ASSERT_GT(port, 0);
  const std::string session = NewGlobalSession(port);
  ASSERT_FALSE(session.empty()) << serve.Stderr();
  const size_t idle = TaskCount(serve.pid());

  std::atomic<bool> sampling{true};
  std::atomic<size_t> most{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      most = std::max(most.load(), TaskCount(serve.pid()));
      std::this_thread::sleep_for(2ms);  // a sampling period, not a wait for anything
    }
  });
  std::vector<int> fds;
  const int opened =
      OpenStreams(port, "/api/v1/agent/sessions/" + session + "/events", kStreams, &fds);
  sampling = false;
  sampler.join();
  EXPECT_EQ(opened, kStreams) << serve.Stderr();
  EXPECT_LE(most.load(), idle + kMostExtraThreadsWhileOpening) << "idle " << idle;
  size_t open_threads = TaskCount(serve.pid());
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       open_threads > idle + kMostExtraThreadsOpen && std::chrono::steady_clock::now() < deadline;
       open_threads = TaskCount(serve.pid())) {
    std::this_thread::sleep_for(50ms);  // a polling period
  }
  EXPECT_LE(open_threads, idle + kMostExtraThreadsOpen) << "idle " << idle;
  // The server still answers beside them.
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  httplib::Result health = client.Get("/api/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(testing::ExitCodeAfterSignal(serve, SIGINT, 20s), 0) << serve.Stderr();
  setrlimit(RLIMIT_NOFILE, &files_before);
}

TEST_F(AgentEventsExecutableTest, TheEventSourceClientReplaysPingsAndResumesAfterARestart) {
  // A quiet stream pings after a second instead of 15.
  const std::string heartbeat = "QUORVEL_EVENT_STREAM_HEARTBEAT_SECONDS=1";
  auto serve = std::make_unique<Child>(std::vector<std::string>{"--workspace", Workspace()},
                                       Env({heartbeat}));
  const int port = BannerPort(*serve);
  ASSERT_GT(port, 0);
  const std::string session = NewGlobalSession(port);
  ASSERT_FALSE(session.empty()) << serve->Stderr();
  AppendJournal(session, 1, 30);

  std::unique_ptr<Subprocess> client =
      Follow(port, session, {"--completions", "2", "--ping", "--timeout-ms", "60000"});
  ASSERT_NE(client, nullptr);
  std::string log;
  std::vector<json> first, second;
  bool restarted = false;
  std::optional<json> completed_at;
  while (std::optional<json> event = Next(*client, log)) {
    const std::string type = event->value("type", "");
    if (type == "open" || type == "error") continue;
    // A ping the first connection got while the server was stopping is no part of either.
    if (restarted && second.empty() && type == "stream.ping") continue;
    (restarted ? second : first).push_back(*event);
    if (type == "agent.session.replay.completed" && !restarted) completed_at = *event;
    if (type == "stream.ping" && !restarted && completed_at) {
      // While the server is down the session goes on; the client's reconnect must resume
      // after the last id it saw, not replay from the start.
      ASSERT_EQ(testing::ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
      AppendJournal(session, 31, 33);
      serve =
          std::make_unique<Child>(std::vector<std::string>{"--workspace", Workspace()},
                                  Env({"QUORVEL_SERVER_PORT=" + std::to_string(port), heartbeat}));
      ASSERT_EQ(BannerPort(*serve), port);
      restarted = true;
    }
  }
  const int exit_status = client->Close();
  ASSERT_EQ(exit_status, 0) << log;

  // First connection: connected, the 30 journal events with their ids, the end, a ping.
  ASSERT_EQ(first.size(), 33u) << log;
  EXPECT_EQ(first.front()["type"], "agent.session.connected");
  EXPECT_EQ(first.front()["lastEventId"], "");
  for (int n = 1; n <= 30; ++n) {
    EXPECT_EQ(first[n]["type"], kDeltaType) << log;
    EXPECT_EQ(first[n]["lastEventId"], std::to_string(n)) << log;
  }
  EXPECT_EQ(first[31]["type"], "agent.session.replay.completed");
  const json& ping = first[32];
  EXPECT_EQ(ping["type"], "stream.ping");
  EXPECT_EQ(ping["data"], "{}");
  // Quiet for the heartbeat after the replay, then one ping.
  const long quiet = ping["atMs"].get<long>() - first[31]["atMs"].get<long>();
  EXPECT_GE(quiet, 900) << log;
  EXPECT_LE(quiet, 2000) << log;

  // After the reconnect: connected, only what came after id 30, the end.
  ASSERT_EQ(second.size(), 5u) << log;
  EXPECT_EQ(second[0]["type"], "agent.session.connected");
  for (int n = 31; n <= 33; ++n) {
    EXPECT_EQ(second[n - 30]["lastEventId"], std::to_string(n)) << log;
  }
  EXPECT_EQ(second[4]["type"], "agent.session.replay.completed");

  // A client that names the last id it saw resumes after it, whatever "after" says.
  query_ = "?after=10";
  std::unique_ptr<Subprocess> resumed = Follow(port, session, {"--last-event-id", "25"});
  ASSERT_NE(resumed, nullptr);
  std::string resumed_log;
  std::vector<json> again;
  while (std::optional<json> event = Next(*resumed, resumed_log)) {
    const std::string type = event->value("type", "");
    if (type != "open" && type != "error") again.push_back(*event);
  }
  ASSERT_EQ(resumed->Close(), 0) << resumed_log;
  ASSERT_EQ(again.size(), 10u) << resumed_log;
  EXPECT_EQ(again[1]["lastEventId"], "26") << resumed_log;
  EXPECT_EQ(again[8]["lastEventId"], "33") << resumed_log;
  EXPECT_EQ(again[9]["type"], "agent.session.replay.completed");

  query_ = "?after=10";
  std::unique_ptr<Subprocess> after = Follow(port, session, {});
  ASSERT_NE(after, nullptr);
  std::string after_log;
  std::vector<json> from_after;
  while (std::optional<json> event = Next(*after, after_log)) {
    const std::string type = event->value("type", "");
    if (type != "open" && type != "error") from_after.push_back(*event);
  }
  ASSERT_EQ(after->Close(), 0) << after_log;
  ASSERT_EQ(from_after.size(), 25u) << after_log;
  EXPECT_EQ(from_after[1]["lastEventId"], "11") << after_log;
  EXPECT_EQ(testing::ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

}  // namespace
}  // namespace pluvo::cmd
