// Resident memory, server errors and latency of hosted instances over a long mixed load of many
// signed-in browsers. The real executable in the web target on PostgreSQL (a database of its
// own on the test server that PLUVO_TEST_POSTGRES_URL names; hosted_memory_bench.sh starts
// one), its libraries in the S3-compatible test server, and a loopback stand-in of the business
// service that signs each browser in as its own account, lists its models, and answers as the
// online gateway (images completed at once) and as the model (a short streamed text). With
// --instances=N, N executables share the database and the bucket, each on a workspace of its
// own, and user n talks to instance n % N, as a load balancer that keeps a browser on one
// instance would. Each user, on a kept-alive connection of its own, goes round what a browser
// does: lists its projects, opens one (config, brief, documents, library), reads and writes
// documents, uploads images into the library, opens the project's agent chat (session list,
// chat, status, the model picker), every --image-every rounds asks for an image and polls its
// task to its end, every --chat-every rounds sends the agent a message and polls the session
// until the turn has ended, and now and then starts a new project; a project keeps a bounded
// number of documents and uploads (the oldest go when new ones come), so the data an instance
// serves stays of one size while every kind of write goes on. VmRSS of /proc/<pid>/status of
// each instance is printed each sample interval through the load and the idle time after it;
// the checks are that every instance's RSS after the idle time is within --ratio of its RSS after
// --baseline-minutes of load, and that under the steady load it levels off: over the last
// --growth-minutes of load (half the load when that is shorter) it grows by less than --growth.
//
//   hosted_memory_bench [--minutes=30] [--idle-minutes=5] [--users=100] [--instances=1]
//       [--baseline-minutes=5] [--sample-seconds=60] [--think-ms=500] [--ratio=1.3]
//       [--growth-minutes=10] [--growth=0.10]
//       [--image-every=10] [--chat-every=15] [--server=PATH] [--keep]
// Prints one line per sample, each instance's idle memory by kind of mapping, the failed
// requests by kind, the 5xx answers by kind, the p50 and p99 latency of reads (GET) and writes,
// then each instance's check; exits 1 when a check fails, when any answer was a 5xx, or when
// more than 1 in 1,000 requests failed. --image-every=0 and --chat-every=0 leave those out.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_args.h"
#include "packages/providers/quorvel/testing_manifest.h"
#include "packages/sqldb/testing/postgres_test_db.h"
#include "services/server/cmd/pluvo-server/testing/gateway_images.h"
#include "services/server/internal/service/assetstorage/testing/s3rver.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using pluvo::bench::Flag;

constexpr char kBench[] = "hosted_memory_bench";
constexpr char kBucket[] = "pluvo-memory-bench";
// What one project holds at most; past it the oldest document or asset goes for each new one.
constexpr size_t kDocumentsPerProject = 12;
constexpr size_t kAssetsPerProject = 16;
// The projects a user works in: its newest ones.
constexpr size_t kWorkingProjects = 2;
// How often a user uploads an image and starts a new project, in rounds.
constexpr int kUploadEvery = 5;
constexpr int kProjectEvery = 150;
// The account's text model as the chat's picker names it, and the gateway's image route.
constexpr char kTextModel[] = "quorvel/text-1";
constexpr char kImageRoute[] = "quorvel.image-1";
// How long a browser waits for an image task or an agent turn to end, and polls meanwhile.
constexpr auto kEndBound = std::chrono::seconds(60);
constexpr auto kPollEvery = std::chrono::milliseconds(250);

[[noreturn]] void Fail(const std::string& what) { pluvo::bench::FailAs(kBench, what); }

std::string Later(std::chrono::hours ahead) {
  const std::time_t t = std::time(nullptr) + ahead.count() * 3600;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return text;
}

// One event of the model's Responses stream, and a whole answer of one text in it.
std::string ResponsesEvent(const json& data) {
  return "event: " + data.value("type", "") + "\ndata: " + data.dump() + "\n\n";
}
std::string ResponsesText(const std::string& text) {
  return ResponsesEvent({{"type", "response.output_item.added"},
                         {"output_index", 0},
                         {"item", {{"type", "message"}, {"id", "msg_0"}, {"role", "assistant"}}}}) +
         ResponsesEvent(
             {{"type", "response.output_text.delta"}, {"output_index", 0}, {"delta", text}}) +
         ResponsesEvent(
             {{"type", "response.completed"},
              {"response",
               {{"id", "resp_1"},
                {"status", "completed"},
                {"usage", {{"input_tokens", 10}, {"output_tokens", 4}, {"total_tokens", 14}}}}}});
}

// The business service as the instances reach it: a browser's session by its cookie (every
// "s=bench-user-<n>" is user-<n>), the account's benefit sources and models, the run
// credential of the chat and the model's stream, and the online gateway: its catalog of one
// image model, the leases and credentials of its requests, and images answered completed.
class BusinessStandIn {
 public:
  BusinessStandIn() {
    // Every instance keeps connections to it open; the default pool of a few threads would
    // make them queue behind each other.
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_.Get("/api/auth/get-session", [](const httplib::Request& req, httplib::Response& res) {
      const std::string subject = Subject(req);
      if (subject.empty()) {
        res.status = 401;
        return;
      }
      const json record = {
          {"session", {{"id", "sid-" + subject}, {"userId", subject}, {"expiresAt", Later(1h)}}},
          {"user",
           {{"id", subject},
            {"name", nullptr},
            {"email", subject + "@example.com"},
            {"emailVerified", true},
            {"image", nullptr}}}};
      res.set_content(record.dump(), "application/json");
    });
    server_.Get("/api/v1/account/benefit-sources",
                [](const httplib::Request&, httplib::Response& res) {
                  Envelope(res, json::array({{{"key", "personal"},
                                              {"name", "Me"},
                                              {"role", "owner"},
                                              {"available", true},
                                              {"reason", nullptr}}}));
                });
    server_.Get("/api/v1/models/user", [](const httplib::Request&, httplib::Response& res) {
      namespace q = ::pluvo::providers::quorvel::testing;
      const q::Json text = {{"id", "text-1"}, {"name", "Text one"}, {"generation", q::TextModel()}};
      const q::Json image = {{"id", "image-1"}, {"name", "Image one"}};
      res.set_content(q::Json{{"data", {text, image}}}.dump(), "application/json");
    });
    server_.Post("/api/v1/agent/web/credentials",
                 [](const httplib::Request& req, httplib::Response& res) {
                   const std::string subject = Subject(req);
                   if (subject.empty()) {
                     res.status = 401;
                     return;
                   }
                   Envelope(res, {{"subjectId", subject},
                                  {"accessToken", "run-credential-" + subject},
                                  {"expiresIn", 60}});
                 });
    server_.Post(R"(/api/v1/(.*)responses)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(ResponsesText("好的，这一场的灯笼再亮一些。"), "text/event-stream");
    });
    ServeGateway();
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BusinessStandIn() {
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  // A generation's lease is issued to the browser's account; each gateway request gets a short
  // credential, asked with the browser's cookie or with the lease, and the gateway knows the
  // account by it.
  void ServeGateway() {
    server_.Post("/api/v1/account/web-generation/operations", [](const httplib::Request& req,
                                                                 httplib::Response& res) {
      const std::string subject = Subject(req);
      if (subject.empty()) {
        res.status = 401;
        return;
      }
      Envelope(res,
               {{"subjectId", subject}, {"accessToken", "lease-" + subject}, {"expiresIn", 3600}});
    });
    server_.Post("/api/v1/account/web-generation/requests", [](const httplib::Request& req,
                                                               httplib::Response& res) {
      std::string subject = Subject(req);
      if (const std::string by = Bearer(req, "lease-"); !by.empty()) subject = by;
      if (subject.empty()) {
        res.status = 401;
        return;
      }
      Envelope(res,
               {{"subjectId", subject}, {"accessToken", "gateway-" + subject}, {"expiresIn", 60}});
    });
    server_.Get("/ai/api/v1/generation/catalog",
                [](const httplib::Request&, httplib::Response& res) {
                  namespace q = ::pluvo::providers::quorvel::testing;
                  q::Json image = q::ImageModel();
                  image["image"].erase("countOptions");
                  res.set_content(q::Manifest({image}).dump(), "application/json");
                });
    server_.Post("/api/v1/images", [](const httplib::Request& req, httplib::Response& res) {
      const std::string subject = Bearer(req, "gateway-");
      if (subject.empty()) {
        res.status = 401;
        return;
      }
      res.set_content(pluvo::cmd::testing::CompletedImageAnswer(
                          subject, req.get_header_value("Idempotency-Key"))
                          .dump(),
                      "application/json");
    });
  }

  static std::string Subject(const httplib::Request& req) {
    constexpr std::string_view kPrefix = "s=bench-user-";
    const std::string cookie = req.get_header_value("Cookie");
    if (cookie.rfind(kPrefix, 0) != 0) return "";
    return "user-" + cookie.substr(kPrefix.size());
  }
  // The account a bearer token of the stand-in's own making names, or "".
  static std::string Bearer(const httplib::Request& req, const std::string& kind) {
    const std::string prefix = "Bearer " + kind;
    const std::string header = req.get_header_value("Authorization");
    return header.rfind(prefix, 0) == 0 ? header.substr(prefix.size()) : "";
  }
  static void Envelope(httplib::Response& res, const json& data) {
    res.set_content(json{{"code", 0}, {"data", data}, {"message", ""}}.dump(), "application/json");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The executable with both outputs in a file.
class Server {
 public:
  Server(const std::string& binary, const std::string& workspace, const std::string& log,
         const std::vector<std::string>& env)
      : log_(log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {binary, "serve", "--workspace", workspace};
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      Fail("cannot start " + binary);
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Server() {
    if (pid_ > 0) Stop();
  }
  pid_t pid() const { return pid_; }

  // The port of the serving line, once the banner is out.
  int WaitForPort() {
    const std::regex serving("Serving workspace at http://127\\.0\\.0\\.1:([0-9]+)");
    for (auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      std::ifstream in(log_);
      std::stringstream text;
      text << in.rdbuf();
      const std::string out = text.str();
      std::smatch match;
      if (out.find("Agent runtime: ") != std::string::npos &&
          std::regex_search(out, match, serving)) {
        return std::stoi(match[1]);
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        Fail("the server ended before serving:\n" + out);
      }
    }
    Fail("no banner within 60 s; see " + log_);
  }

  void Stop() {
    kill(pid_, SIGINT);
    for (int i = 0; i < 400; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  std::string log_;
  pid_t pid_ = 0;
};

// A field of /proc/<pid>/status in KiB (or the bare number for Threads); 0 without it.
int64_t StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

// Resident KiB of the process by kind of mapping, to show what holds the memory: the main
// heap, the heaps of other threads (glibc maps each at a 64 MiB alignment), thread stacks (a
// mapping right after a guard page), other anonymous mappings and files.
std::map<std::string, int64_t> ResidentByKind(pid_t pid) {
  constexpr uint64_t kArenaAlign = 64ull << 20;
  std::map<std::string, int64_t> kinds = {{"main heap", 0},
                                          {"thread heaps", 0},
                                          {"thread stacks", 0},
                                          {"other anonymous", 0},
                                          {"files", 0}};
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, current;
  uint64_t previous_guard_end = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    const size_t dash = range.find('-');
    if (dash != std::string::npos && device.find(':') != std::string::npos) {
      const uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
      const uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
      if (path == "[heap]") {
        current = "main heap";
      } else if (!path.empty() && path[0] == '/') {
        current = "files";
      } else if (!path.empty()) {
        current = path == "[stack]" ? "thread stacks" : "files";
      } else if (start % kArenaAlign == 0 && end - start <= kArenaAlign) {
        current = "thread heaps";
      } else if (previous_guard_end == start) {
        current = "thread stacks";
      } else {
        current = "other anonymous";
      }
      // A guard is a page or a few; a thread heap's unused tail, also ---p, is larger.
      const bool guard = perms.rfind("---", 0) == 0 && path.empty() && end - start <= 64 * 1024;
      previous_guard_end = guard ? end : 0;
    } else if (range == "Rss:" && !current.empty()) {
      kinds[current] += std::stoll(perms);
    }
  }
  return kinds;
}

// A PNG of random pixels, new bytes every call.
std::string RandomPNG(std::mt19937_64& random, int width, int height) {
  std::string raw;
  raw.reserve(static_cast<size_t>((width * 3 + 1) * height));
  // Smooth rows with some noise, so the image compresses like a picture rather than noise.
  uint8_t base[3] = {static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                     static_cast<uint8_t>(random())};
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        raw.push_back(static_cast<char>(base[c] + x / 2 + y / 3 + (random() & 7)));
      }
    }
  }
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
            reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6);
  packed.resize(size);
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  auto chunk = [&](const char* type, const std::string& data) {
    std::string body = std::string(type, 4) + data;
    const uint32_t crc =
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<uint32_t>(data.size())) + body + be32(crc);
  };
  const std::string header = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) +
         chunk("IEND", "");
}

// The value at quantile q of sorted values (nearest rank); 0 without any.
double Percentile(const std::vector<float>& sorted, double q) {
  if (sorted.empty()) return 0;
  const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

struct Tally {
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> failures{0};
  std::atomic<int64_t> server_errors{0};
  std::atomic<int64_t> images{0};  // image tasks that completed
  std::atomic<int64_t> turns{0};   // agent turns that completed
  std::mutex mu;
  std::map<std::string, int64_t> by_route;            // "what status" of failures
  std::map<std::string, std::string> examples;        // the first answer of each
  std::map<std::string, int64_t> errors_by_route;     // "METHOD what status" of 5xx answers
  std::map<std::string, std::string> error_examples;  // the first answer of each
  std::vector<float> read_ms, write_ms;               // every request's time, client-side

  void Failed(const std::string& what, int status, const std::string& body) {
    Failed(what + " " + std::to_string(status), body);
  }
  // A failure that no single answer shows, as a task that ended failed.
  void Failed(const std::string& key, const std::string& body) {
    ++failures;
    std::lock_guard lock(mu);
    ++by_route[key];
    examples.emplace(key, body.substr(0, 300));
  }
  // Every answer passes here; a 5xx is a server fault whatever the caller makes of it.
  void Answered(const std::string& method, const std::string& what, int status,
                const std::string& body) {
    if (status < 500) return;
    ++server_errors;
    std::lock_guard lock(mu);
    const std::string key = method + " " + what + " " + std::to_string(status);
    ++errors_by_route[key];
    error_examples.emplace(key, body.substr(0, 300));
  }
  void AddTimes(const std::vector<float>& reads, const std::vector<float>& writes) {
    std::lock_guard lock(mu);
    read_ms.insert(read_ms.end(), reads.begin(), reads.end());
    write_ms.insert(write_ms.end(), writes.begin(), writes.end());
  }
};

// What every user does how often: its think time between rounds, and the rounds between its
// images and its agent messages (0 for none).
struct Cadence {
  int think_ms;
  int image_every;
  int chat_every;
};

// One signed-in browser.
class User {
 public:
  User(int port, int n, const Cadence& cadence, Tally& tally)
      : client_("127.0.0.1", port),
        cookie_("s=bench-user-" + std::to_string(n)),
        think_(cadence.think_ms),
        image_every_(cadence.image_every),
        chat_every_(cadence.chat_every),
        tally_(tally),
        random_(static_cast<uint64_t>(n) * 7919 + 17),
        n_(n) {
    client_.set_keep_alive(true);
    client_.set_connection_timeout(5, 0);
    client_.set_read_timeout(120, 0);
    headers_.emplace("Cookie", cookie_);
  }

  void Run(const std::atomic<bool>& stop) {
    for (int round = 0; !stop; ++round) {
      Round(round);
      // Users think for different times, so that their requests spread.
      std::uniform_int_distribution<int> pause(think_ / 2, think_ + think_ / 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(random_)));
    }
    tally_.AddTimes(read_ms_, write_ms_);
  }

 private:
  struct Project {
    std::string id;
    std::string session;
    std::string conversation;  // of its images, made with the first
    std::deque<std::string> documents;
    std::deque<std::string> assets;
  };

  void Round(int round) {
    Get("/api/v1/projects", "list projects");
    if (projects_.empty() || round % kProjectEvery == kProjectEvery - 1) NewProject(round);
    if (projects_.empty()) return;
    Project& p = projects_[static_cast<size_t>(round) % projects_.size()];
    const std::string base = "/api/v1/projects/" + p.id;
    Get(base + "/config", "project config");
    Get(base + "/brief", "project brief");
    const std::string documents = base + "/workspace/documents";
    Get(documents, "list documents");
    if (p.documents.size() >= kDocumentsPerProject) {
      // A delete names the version the browser has.
      const std::string oldest = documents + "/" + p.documents.front();
      json read = Send("GET", oldest, "", "read document");
      if (read.is_object()) {
        Send("DELETE",
             oldest + "?expectedVersion=" + std::to_string(read["data"].value("version", 1)), "",
             "delete document");
      }
      p.documents.pop_front();
    }
    if (round % 2 == 0 || p.documents.empty()) {
      json made = Send("POST", documents,
                       json{{"title", "第" + std::to_string(round) + "场"},
                            {"content", Scene(round)},
                            {"category", "storyboard"}}
                           .dump(),
                       "create document");
      if (made.is_object()) {
        const std::string id = made["data"]["document"].value("id", "");
        if (!id.empty()) p.documents.push_back(id);
      }
    } else {
      const std::string& doc = p.documents[static_cast<size_t>(round) % p.documents.size()];
      json read = Send("GET", documents + "/" + doc, "", "read document");
      if (read.is_object()) {
        Send("PATCH", documents + "/" + doc,
             json{{"content", Scene(round)}, {"expectedVersion", read["data"].value("version", 1)}}
                 .dump(),
             "update document");
      }
    }
    if (!p.documents.empty()) Get(documents + "/" + p.documents.back(), "read document");
    Get("/api/v1/asset-catalog/assets?projectId=" + p.id, "list assets");
    if (round % kUploadEvery == 0) Upload(p, round);
    const std::string sessions = base + "/agent/sessions";
    Get(sessions, "list sessions");
    Get(sessions + "/" + p.session + "/chat", "chat");
    Get(sessions + "/" + p.session + "/status", "session status");
    if (round % 3 == 0) Get(base + "/agent/runtime-config", "runtime config");
    if (image_every_ > 0 && round % image_every_ == image_every_ - 1) Image(p, round);
    if (chat_every_ > 0 && round % chat_every_ == chat_every_ - 1) Chat(p, round);
  }

  void NewProject(int round) {
    json made =
        Send("POST", "/api/v1/projects",
             json{{"name", "剧集 " + std::to_string(n_) + "-" + std::to_string(round)}}.dump(),
             "create project");
    if (!made.is_object()) return;
    Project p{.id = made["data"].value("id", "")};
    if (p.id.empty()) return;
    json session =
        Send("POST", "/api/v1/projects/" + p.id + "/agent/sessions", "{}", "create session");
    if (session.is_object()) p.session = session["data"].value("sessionId", "");
    projects_.push_back(std::move(p));
    if (projects_.size() > kWorkingProjects) projects_.erase(projects_.begin());
  }

  void Upload(Project& p, int round) {
    if (p.assets.size() >= kAssetsPerProject) {
      // A trash names the revision the browser has.
      const std::string oldest = "/api/v1/asset-catalog/assets/" + p.assets.front();
      // The metadata worker may change the asset between the read and the trash: the
      // browser reads it again and retries.
      constexpr int kTries = 5;
      for (int attempt = 1; attempt <= kTries; ++attempt) {
        json read = Send("GET", oldest, "", "read asset");
        if (!read.is_object()) break;
        const std::string body =
            json{{"operationId", "trash-" + std::to_string(n_) + "-" + std::to_string(round)},
                 {"expectedRevision", read["data"].value("revision", 0)}}
                .dump();
        if (attempt == kTries) {
          Send("DELETE", oldest, body, "trash asset");
        } else if (auto [status, text] = Call("DELETE", oldest, body, "trash asset");
                   status == 409) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
          continue;
        } else if (status != 200) {
          tally_.Failed("trash asset", status, text);
        }
        break;
      }
      p.assets.pop_front();
    }
    const std::string png = RandomPNG(random_, 320, 180);
    const std::string operation =
        "op-" + std::to_string(n_) + "-" + std::to_string(round) + "-" + p.id;
    httplib::MultipartFormDataItems form = {
        {"operationId", operation, "", ""},
        {"file", png, "still-" + std::to_string(round) + ".png", "image/png"}};
    ++tally_.requests;
    const auto sent = Clock::now();
    httplib::Result res =
        client_.Post("/api/v1/asset-catalog/imports?projectId=" + p.id, headers_, form);
    write_ms_.push_back(Millis(sent));
    if (res) tally_.Answered("POST", "upload", res->status, res->body);
    if (!res || res->status != 200) {
      tally_.Failed("upload", res ? res->status : 0,
                    res ? res->body : httplib::to_string(res.error()));
      return;
    }
    const std::string id = json::parse(res->body, nullptr, false)["data"].value("id", "");
    if (!id.empty()) p.assets.push_back(id);
  }

  // A scene of 8 to 31 paragraphs (about 0.6 to 2.4 KiB), different each round.
  std::string Scene(int round) {
    std::string text = "## 第" + std::to_string(round) + "场\n\n";
    const int paragraphs = 8 + static_cast<int>(random_() % 24);
    for (int i = 0; i < paragraphs; ++i) {
      text += "灯笼在雨里摇晃，摊主收起第" + std::to_string(i) + "张桌子。" +
              std::to_string(random_()) + "\n\n";
    }
    return text;
  }

  // An image of the project's scene, asked in the project's image conversation, and its task
  // polled until it ends, as the generation page does.
  void Image(Project& p, int round) {
    if (!image_route_ && !ImageRouteListed()) return;
    if (p.conversation.empty()) {
      const std::string id = "images-" + p.id;
      json made = Send("POST", "/api/v1/generation/sessions",
                       json{{"sessionId", id},
                            {"scopeId", "project-" + p.id},
                            {"kind", "image"},
                            {"title", "剧照"}}
                           .dump(),
                       "create conversation");
      if (!made.is_object()) return;
      p.conversation = id;
    }
    json sent = Send("POST", "/api/v1/generation/sessions/" + p.conversation + "/messages",
                     json{{"kind", "image"},
                          {"routeId", kImageRoute},
                          {"projectId", p.id},
                          {"prompt", "第" + std::to_string(round) + "场：夜市的灯笼"}}
                         .dump(),
                     "send image");
    if (!sent.is_object()) return;
    const std::string task = "/api/v1/generation/tasks/" + sent["data"].value("id", "");
    json last;
    for (const auto deadline = Clock::now() + kEndBound; Clock::now() < deadline;
         std::this_thread::sleep_for(kPollEvery)) {
      json read = Send("GET", task, "", "read task");
      if (!read.is_object()) continue;
      last = read["data"];
      const std::string status = last.value("status", "");
      if (status == "failed") tally_.Failed("image task failed", last.dump());
      if (status == "completed" || status == "succeeded") ++tally_.images;
      if (status == "failed" || status == "completed" || status == "succeeded") return;
    }
    tally_.Failed("image task never ended", last.dump());
  }

  // Whether the instance offers this account the image route, asked as the generation page
  // asks for its models: an instance lists it only once it has read the gateway's catalog.
  bool ImageRouteListed() {
    std::string listed;
    for (const auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(500))) {
      auto [status, text] = Call("GET", "/api/v1/generation/models", "", "generation models");
      listed = std::move(text);
      if (status == 200 && listed.find(kImageRoute) != std::string::npos) {
        image_route_ = true;
        return true;
      }
    }
    tally_.Failed("image route not listed", listed);
    return false;
  }

  // A message to the project's agent, and the session's status polled until its turn has
  // ended, as the chat does.
  void Chat(Project& p, int round) {
    if (p.session.empty()) return;
    const std::string base = "/api/v1/projects/" + p.id + "/agent/sessions/" + p.session;
    json sent = Send("POST", base + "/messages",
                     json{{"prompt", "第" + std::to_string(round) + "场再热闹些"},
                          {"model", {{"value", kTextModel}}}}
                         .dump(),
                     "send message");
    if (!sent.is_object()) return;
    const std::string run = sent["data"].value("runId", "");
    json last;
    for (const auto deadline = Clock::now() + kEndBound; Clock::now() < deadline;
         std::this_thread::sleep_for(kPollEvery)) {
      json read = Send("GET", base + "/status", "", "session status");
      if (!read.is_object()) continue;
      last = read["data"];
      const std::string ended = last.value("lastStatus", "");
      // The status may still show the session's previous turn.
      if (!run.empty() && last.value("runId", "") != run) continue;
      if (ended.empty() || ended == "running" || last.value("running", false)) continue;
      if (ended == "completed") {
        ++tally_.turns;
      } else {
        tally_.Failed("chat turn " + ended, last.dump());
      }
      return;
    }
    tally_.Failed("chat turn never ended", last.dump());
  }

  static float Millis(Clock::time_point since) {
    return std::chrono::duration<float, std::milli>(Clock::now() - since).count();
  }

  void Get(const std::string& path, const char* what) {
    auto [status, text] = Call("GET", path, "", what);
    if (status != 200) tally_.Failed(what, status, text);
  }

  // The status and body of one request; status 0 and the client's error without an answer.
  // Its time counts among the reads (GET) or the writes.
  std::pair<int, std::string> Call(const std::string& method, const std::string& path,
                                   const std::string& body, const std::string& what) {
    ++tally_.requests;
    const auto sent = Clock::now();
    httplib::Result res =
        method == "GET"     ? client_.Get(path, headers_)
        : method == "POST"  ? client_.Post(path, headers_, body, "application/json")
        : method == "PATCH" ? client_.Patch(path, headers_, body, "application/json")
                            : client_.Delete(path, headers_, body, "application/json");
    (method == "GET" ? read_ms_ : write_ms_).push_back(Millis(sent));
    if (!res) return {0, httplib::to_string(res.error())};
    tally_.Answered(method, what, res->status, res->body);
    return {res->status, std::move(res->body)};
  }

  // The answer of a request that must succeed; null (and a failure counted) otherwise.
  json Send(const std::string& method, const std::string& path, const std::string& body,
            const char* what) {
    auto [status, text] = Call(method, path, body, what);
    if (status != 200) {
      tally_.Failed(what, status, text);
      return nullptr;
    }
    return json::parse(text, nullptr, false);
  }

  httplib::Client client_;
  httplib::Headers headers_;
  std::string cookie_;
  int think_;
  int image_every_;
  int chat_every_;
  bool image_route_ = false;
  Tally& tally_;
  std::mt19937_64 random_;
  int n_;
  std::vector<Project> projects_;
  std::vector<float> read_ms_, write_ms_;
};

// RSS and threads of each instance, in the order they were started.
struct Sample {
  double minute;
  std::vector<int64_t> rss_kib;
  std::vector<int64_t> threads;
  int64_t requests;
};

void Print(const char* phase, const Sample& s) {
  std::printf("%-5s minute %5.1f ", phase, s.minute);
  for (size_t i = 0; i < s.rss_kib.size(); ++i) {
    std::printf("%s rss %7.1f MiB  threads %3lld", i == 0 ? "" : " |", s.rss_kib[i] / 1024.0,
                static_cast<long long>(s.threads[i]));
  }
  std::printf("  requests %lld\n", static_cast<long long>(s.requests));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = std::atof(Flag(argc, argv, "minutes", "30").c_str());
  const double idle_minutes = std::atof(Flag(argc, argv, "idle-minutes", "5").c_str());
  const int users = std::atoi(Flag(argc, argv, "users", "100").c_str());
  const int instances = std::atoi(Flag(argc, argv, "instances", "1").c_str());
  const double baseline_minutes = std::atof(Flag(argc, argv, "baseline-minutes", "5").c_str());
  const double sample_seconds = std::atof(Flag(argc, argv, "sample-seconds", "60").c_str());
  const Cadence cadence = {
      .think_ms = std::atoi(Flag(argc, argv, "think-ms", "500").c_str()),
      .image_every = std::atoi(Flag(argc, argv, "image-every", "10").c_str()),
      .chat_every = std::atoi(Flag(argc, argv, "chat-every", "15").c_str()),
  };
  const double ratio = std::atof(Flag(argc, argv, "ratio", "1.3").c_str());
  const double growth_minutes =
      std::min(std::atof(Flag(argc, argv, "growth-minutes", "10").c_str()), minutes / 2);
  const double growth = std::atof(Flag(argc, argv, "growth", "0.10").c_str());
  const std::string binary = Flag(argc, argv, "server", PLUVO_SERVER_BINARY);
  bool keep = false;
  for (int i = 1; i < argc; ++i) keep = keep || std::string(argv[i]) == "--keep";
  if (minutes < baseline_minutes || sample_seconds <= 0 || users <= 0 || instances <= 0) {
    Fail("--minutes must be at least --baseline-minutes, with users, instances and samples");
  }
  if (cadence.image_every < 0 || cadence.chat_every < 0) {
    Fail("--image-every and --chat-every are rounds, or 0 for none");
  }

  if (!pluvo::sqldb::testing::PostgresTestDatabase::ServerURL()) {
    Fail("PLUVO_TEST_POSTGRES_URL is not set (hosted_memory_bench.sh starts a test server)");
  }
  auto database = pluvo::sqldb::testing::PostgresTestDatabase::Create();
  if (!database.ok()) Fail(database.error().Message());

  char scratch_template[] = "/tmp/hosted-memory-bench-XXXXXX";
  if (mkdtemp(scratch_template) == nullptr) Fail("no scratch directory");
  const std::string scratch = scratch_template;
  auto objects =
      pluvo::service::assetstorage::testing::S3rverPeer::Start(scratch + "/objects", kBucket);
  if (!objects.ok()) Fail(objects.error().Message());
  BusinessStandIn business;

  const std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "HOME=" + scratch + "/home",
      "XDG_CONFIG_HOME=" + scratch + "/config",
      "NO_COLOR=1",
      "QUORVEL_SERVER_PORT=0",
      "QUORVEL_LOG_LEVEL=warn",
      "QUORVEL_APP_TARGET=web",
      "QUORVEL_WEB_ORIGIN=https://studio.example",
      "QUORVEL_SECRETS_KEY=" + std::string(64, '7'),
      "QUORVEL_KOLVANE_API_BASE_URL=" + business.URL(),
      "QUORVEL_KOLVANE_BASE_URL=" + business.URL(),
      "QUORVEL_KOLVANE_MODEL_API_BASE_URL=" + business.URL(),
      "QUORVEL_ASSET_STORAGE=s3",
      "QUORVEL_ASSET_ENDPOINT=" + (*objects)->Endpoint(),
      "QUORVEL_ASSET_REGION=us-east-1",
      "QUORVEL_ASSET_BUCKET=" + std::string(kBucket),
      "QUORVEL_ASSET_ACCESS_KEY_ID=S3RVER",
      "QUORVEL_ASSET_SECRET_ACCESS_KEY=S3RVER",
      "QUORVEL_DB_DRIVER=postgres",
      "QUORVEL_POSTGRES_DSN=" + (*database)->url(),
  };
  // One after another, as a deployment rolls its instances out: each finds the database as the
  // one before left it.
  std::vector<std::unique_ptr<Server>> servers;
  std::vector<int> ports;
  for (int i = 0; i < instances; ++i) {
    const std::string name = instances == 1 ? "" : "-" + std::to_string(i);
    servers.push_back(std::make_unique<Server>(binary, scratch + "/ws" + name,
                                               scratch + "/server" + name + ".log", env));
    ports.push_back(servers.back()->WaitForPort());
    std::printf("server pid %d on port %d, log %s/server%s.log\n", servers.back()->pid(),
                ports.back(), scratch.c_str(), name.c_str());
  }
  std::printf(
      "%d instance(s), %d users, think %d ms, image every %d rounds, chat every %d, "
      "%.1f + %.1f idle minutes\n",
      instances, users, cadence.think_ms, cadence.image_every, cadence.chat_every, minutes,
      idle_minutes);
  for (const auto& server : servers) {
    std::printf("start        rss %7.1f MiB\n", StatusField(server->pid(), "VmRSS") / 1024.0);
  }
  std::fflush(stdout);

  Tally tally;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int n = 0; n < users; ++n) {
    const int port = ports[static_cast<size_t>(n % instances)];
    threads.emplace_back([&, n, port] { User(port, n, cadence, tally).Run(stop); });
  }

  const auto start = Clock::now();
  const auto interval = std::chrono::duration<double>(sample_seconds);
  const auto load_end = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(minutes * 60));
  const auto idle_end = load_end + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(idle_minutes * 60));
  auto sample = [&]() {
    Sample s{std::chrono::duration<double>(Clock::now() - start).count() / 60,
             {},
             {},
             tally.requests.load()};
    for (const auto& server : servers) {
      s.rss_kib.push_back(StatusField(server->pid(), "VmRSS"));
      s.threads.push_back(StatusField(server->pid(), "Threads"));
    }
    return s;
  };
  std::optional<Sample> baseline;
  // The first sample of the growth window and the last one under load.
  std::optional<Sample> window_start;
  Sample last{}, load_last{};
  for (int i = 1;; ++i) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(interval * i);
    const bool loading = due <= load_end;
    if (!loading && !stop) {
      // The load stops at its end, not at the next sample; its last sample is taken before the
      // browsers' last requests have been waited for.
      std::this_thread::sleep_until(load_end);
      load_last = sample();
      stop = true;
      for (std::thread& t : threads) t.join();
      Print("load", sample());
    }
    if (due > idle_end) break;
    std::this_thread::sleep_until(due);
    last = sample();
    Print(loading ? "load" : "idle", last);
    if (!baseline && last.minute + 1e-6 >= baseline_minutes) baseline = last;
    if (loading && !window_start && last.minute + 1e-6 >= minutes - growth_minutes) {
      window_start = last;
    }
    if (loading) load_last = last;
  }
  if (!stop) {
    load_last = sample();
    stop = true;
    for (std::thread& t : threads) t.join();
  }
  const Sample after = sample();
  Print("idle", after);

  for (size_t i = 0; i < servers.size(); ++i) {
    if (servers.size() > 1) std::printf("instance %zu\n", i);
    for (const auto& [kind, kib] : ResidentByKind(servers[i]->pid())) {
      std::printf("  idle rss of %-16s %7.1f MiB\n", kind.c_str(), kib / 1024.0);
    }
  }
  std::printf("requests %lld, failed %lld\n", static_cast<long long>(tally.requests.load()),
              static_cast<long long>(tally.failures.load()));
  for (const auto& [what, count] : tally.by_route) {
    std::printf("  failed %-28s %lld, e.g. %s\n", what.c_str(), static_cast<long long>(count),
                tally.examples[what].c_str());
  }
  std::printf("image tasks completed %lld, agent turns completed %lld\n",
              static_cast<long long>(tally.images.load()),
              static_cast<long long>(tally.turns.load()));
  std::printf("5xx answers: %lld\n", static_cast<long long>(tally.server_errors.load()));
  for (const auto& [what, count] : tally.errors_by_route) {
    std::printf("  %-34s %lld, e.g. %s\n", what.c_str(), static_cast<long long>(count),
                tally.error_examples[what].c_str());
  }
  for (auto [name, times] : {std::pair{"reads", &tally.read_ms}, {"writes", &tally.write_ms}}) {
    std::sort(times->begin(), times->end());
    std::printf("%-6s %9zu: p50 %8.1f ms, p99 %8.1f ms\n", name, times->size(),
                Percentile(*times, 0.50), Percentile(*times, 0.99));
  }
  if (!baseline) baseline = after;
  bool memory_ok = true;
  for (size_t i = 0; i < servers.size(); ++i) {
    const double measured =
        static_cast<double>(after.rss_kib[i]) / static_cast<double>(baseline->rss_kib[i]);
    memory_ok = memory_ok && measured <= ratio;
    std::printf(
        "%srss after %.1f min of load %.1f MiB, after %.1f idle min %.1f MiB: %.2fx "
        "(at most %.2fx)\n",
        servers.size() > 1 ? ("instance " + std::to_string(i) + ": ").c_str() : "",
        baseline->minute, baseline->rss_kib[i] / 1024.0, idle_minutes, after.rss_kib[i] / 1024.0,
        measured, ratio);
  }
  if (!window_start) window_start = load_last;
  for (size_t i = 0; i < servers.size(); ++i) {
    const double grown =
        static_cast<double>(load_last.rss_kib[i]) / static_cast<double>(window_start->rss_kib[i]) -
        1;
    memory_ok = memory_ok && grown < growth;
    std::printf(
        "%srss over the last %.1f min of load (minute %.1f to %.1f): %.1f -> %.1f MiB, %+.1f %% "
        "(under %.0f %%)\n",
        servers.size() > 1 ? ("instance " + std::to_string(i) + ": ").c_str() : "",
        load_last.minute - window_start->minute, window_start->minute, load_last.minute,
        window_start->rss_kib[i] / 1024.0, load_last.rss_kib[i] / 1024.0, grown * 100,
        growth * 100);
  }
  std::fflush(stdout);
  for (auto& server : servers) server->Stop();
  if (!keep) {
    std::error_code ec;
    fs::remove_all(scratch, ec);
  } else {
    std::printf("kept %s\n", scratch.c_str());
  }
  // The figures stand for the mixed load only while nearly all of it was answered; the few
  // refusals a busy library gives (a trash racing the metadata worker) are listed above.
  const bool loaded = tally.failures * 1000 <= tally.requests.load();
  if (!loaded) std::printf("more than 1 in 1,000 requests failed: the load was not the mix\n");
  // A 5xx is the server's own fault, asked to try again or not: none is expected of it.
  const bool clean = tally.server_errors == 0;
  if (!clean) std::printf("the instances answered 5xx\n");
  const bool ok = memory_ok && loaded && clean;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
