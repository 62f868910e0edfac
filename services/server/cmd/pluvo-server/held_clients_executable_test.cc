// Clients that hold the real server up, through the binary: uploads that stopped sending
// halfway and clients that never read their answers cost no thread and bounded memory, and
// everything is released once they go; a server run as a user with a small limit on its
// processes refuses what it cannot run and lives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "services/server/cmd/pluvo-server/testing/serve_child.h"

namespace {

using namespace std::chrono_literals;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::ServeTest;
using pluvo::testsupport::Eventually;

// A field of /proc/<pid>/status, in its own unit (kB for memory).
size_t StatusField(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(std::string(name) + ":", 0) == 0)
      return std::stoul(line.substr(name.size() + 1));
  }
  return 0;
}

// The sockets the process has open: its listener and its clients' connections (files and
// database connections, which its pools keep as they grew, are not counted).
size_t Sockets(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// What the server's end of the connection from client_port holds that the server has not
// read yet, from the kernel's table of sockets; -1 when there is no such connection.
long ServerUnread(int server_port, int client_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    auto port_of = [](const std::string& address) {
      return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
    };
    if (port_of(local) != server_port || port_of(remote) != client_port) continue;
    return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

// One client socket that the test shapes: what it sent that the server has not taken yet,
// and what arrived for it that it has not read.
class HeldClient {
 public:
  HeldClient(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    socklen_t size = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    local_port_ = ntohs(addr.sin_port);
    server_port_ = port;
  }
  ~HeldClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // The server has read all this client sent: nothing waits in this socket to go, nor in
  // the server's end of it.
  bool AllTaken() const {
    int unsent = -1;
    ::ioctl(fd_, SIOCOUTQ, &unsent);
    return unsent == 0 && ServerUnread(server_port_, local_port_) == 0;
  }
  int Unread() const {
    int n = 0;
    ::ioctl(fd_, FIONREAD, &n);
    return n;
  }
  // The first bytes that arrived, left for the server to wait on.
  std::string Peek(size_t n) {
    std::string out(n, '\0');
    const ssize_t got = ::recv(fd_, out.data(), n, MSG_PEEK | MSG_DONTWAIT);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  }
  // What arrived so far, without waiting.
  std::string Arrived() {
    std::string out;
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closed_ = true;
      }
      if (n <= 0) return out;
      out.append(buffer, static_cast<size_t>(n));
    }
  }
  // The server closed the connection (seen by Arrived).
  bool Closed() const { return closed_; }
  // The server closed the connection, whatever is still unread before the close.
  bool PeerClosed() const {
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  int local_port_ = 0;
  int server_port_ = 0;
};

// A multipart upload declared at 4 MiB of which the client sends its first sent bytes.
std::string UploadOpening(size_t sent) {
  const std::string boundary = "heldboundary";
  const std::string prelude = "--" + boundary +
                              "\r\nContent-Disposition: form-data; name=\"file\"; "
                              "filename=\"held.bin\"\r\nContent-Type: application/octet-stream"
                              "\r\n\r\n";
  return "POST /api/v1/media-assets HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "multipart/form-data; boundary=" +
         boundary + "\r\nContent-Length: " + std::to_string(4 << 20) + "\r\n\r\n" + prelude +
         std::string(sent, 'u');
}

std::string ListProjectsCall() {
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_projects","arguments":{}}})";
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAccept: "
         "application/json, text/event-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sets the soft limit on the processes of the user a running process runs as, below its hard
// limit. Changing another user's process takes a capability the test may lack, so a child
// that became that user does it, as the process itself could.
bool LimitProcesses(pid_t pid, uid_t user, rlim_t soft, rlim_t hard) {
  const pid_t helper = ::fork();
  if (helper < 0) return false;
  if (helper == 0) {
    const rlimit value{soft, hard};
    const bool ok = ::syscall(SYS_setgroups, 0, nullptr) == 0 &&
                    ::syscall(SYS_setresgid, user, user, user) == 0 &&
                    ::syscall(SYS_setresuid, user, user, user) == 0 &&
                    ::prlimit(pid, RLIMIT_NPROC, &value, nullptr) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(helper, &status, 0) == helper && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool HealthAnswers(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  httplib::Result res = client.Get("/api/v1/health");
  return res && res->status == 200;
}

TEST_F(ServeTest, HeldUploadsAndAnswersNobodyReadsCostNoThreadAndGoWithTheirClients) {
  constexpr int kUploads = 150;  // and as many readers
  Child child({"--workspace", Workspace()}, Env());
  const int port = BannerPort(child);
  ASSERT_GT(port, 0);
  // Projects enough that the list is an answer of several hundred KiB.
  httplib::Client api("127.0.0.1", port);
  for (int i = 0; i < 400; ++i) {
    nlohmann::json project = {{"name", "第" + std::to_string(i) + "集 夜市"},
                              {"description", std::string(300, 'd')}};
    httplib::Result res = api.Post("/api/v1/projects", project.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200) << i;
  }
  ASSERT_TRUE(HealthAnswers(port));
  const pid_t pid = child.pid();
  const size_t idle_threads = StatusField(pid, "Threads");
  const size_t idle_sockets = Sockets(pid);

  // The clients come ten at a time, each ten once the server has taken the uploads' bytes
  // and begun the answers of the ten before: what is measured is what they cost while held,
  // not how many handlers a burst of them runs side by side.
  std::vector<std::unique_ptr<HeldClient>> uploads, readers;
  for (int batch = 0; batch < kUploads / 10; ++batch) {
    for (int i = 0; i < 10; ++i) {
      uploads.push_back(std::make_unique<HeldClient>(port));
      ASSERT_TRUE(uploads.back()->Send(UploadOpening((1 << 20) + (64 << 10))));
      // A client window of 4 KiB keeps the answers in the server, not in socket buffers.
      readers.push_back(std::make_unique<HeldClient>(port, 4096));
      ASSERT_TRUE(readers.back()->Send(ListProjectsCall()));
    }
    ASSERT_TRUE(Eventually(
        [&] {
          for (size_t i = uploads.size() - 10; i < uploads.size(); ++i) {
            if (!uploads[i]->AllTaken() || readers[i]->Unread() == 0) return false;
          }
          return true;
        },
        60s))
        << "batch " << batch;
  }
  EXPECT_LE(StatusField(pid, "Threads"), idle_threads + 32);
  EXPECT_LE(StatusField(pid, "VmRSS"), size_t{400} << 10) << "kB resident";
  EXPECT_TRUE(HealthAnswers(port));
  // Nobody was turned away for it.
  for (const auto& u : uploads) EXPECT_EQ(u->Arrived(), "");

  uploads.clear();
  readers.clear();
  EXPECT_TRUE(Eventually([&] { return Sockets(pid) <= idle_sockets; }, 60s))
      << Sockets(pid) << " sockets, " << idle_sockets << " at first";
  EXPECT_TRUE(HealthAnswers(port));
}

// Uploads larger than what the server reads before their handler runs are received as they
// arrive, after the handler returned: they are stored whole, with the request's sign-in and
// context still theirs until the answer.
TEST_F(ServeTest, UploadsLargerThanWhatIsReadAheadAreStoredWhole) {
  Child child({"--workspace", Workspace()}, Env());
  const int port = BannerPort(child);
  ASSERT_GT(port, 0);
  httplib::Client api("127.0.0.1", port);
  api.set_read_timeout(60, 0);
  httplib::Result project =
      api.Post("/api/v1/projects", R"({"name":"uploads"})", "application/json");
  ASSERT_TRUE(project && project->status == 200);
  const std::string project_id = nlohmann::json::parse(project->body)["data"]["id"];
  httplib::Result session =
      api.Post("/api/v1/projects/" + project_id + "/agent/sessions", "{}", "application/json");
  ASSERT_TRUE(session && session->status == 200);
  const std::string session_id = nlohmann::json::parse(session->body)["data"]["sessionId"];

  std::string bytes(3 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  struct Case {
    std::string name;
    std::string path;
    std::string id_field;  // of the answer's data, naming the stored asset
  };
  const std::vector<Case> cases = {
      {"media asset", "/api/v1/media-assets?projectId=" + project_id, "id"},
      {"agent attachment",
       "/api/v1/projects/" + project_id + "/agent/sessions/" + session_id + "/attachments",
       "assetId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::MultipartFormDataItems form = {{"file", bytes, "big.png", "image/png"}};
    httplib::Result res = api.Post(c.path, form);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    ASSERT_EQ(res->status, 200) << res->body;
    const std::string asset = nlohmann::json::parse(res->body)["data"][c.id_field];
    httplib::Result content = api.Get("/api/v1/asset-catalog/assets/" + asset + "/content");
    ASSERT_TRUE(content && content->status == 200);
    EXPECT_TRUE(content->body == bytes) << content->body.size() << " bytes stored";
  }
}

// A request of a route that takes a body: its head and its body.
struct BodyRequest {
  std::string head;
  std::string body;
};

BodyRequest WithBody(const std::string& path, const std::string& fields, std::string body) {
  return {"POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields +
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n",
          std::move(body)};
}

BodyRequest MultipartFile(const std::string& path, size_t size) {
  const std::string boundary = "kindboundary";
  return WithBody(path, "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n",
                  "--" + boundary +
                      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"k.zip\""
                      "\r\nContent-Type: application/zip\r\n\r\n" +
                      std::string(size, 'k') + "\r\n--" + boundary + "--\r\n");
}

// The status line of an answer that has arrived whole enough to have one; "" until then.
std::string StatusLine(const std::string& answer) {
  const size_t end = answer.find("\r\n");
  return end == std::string::npos ? std::string() : answer.substr(0, end);
}

// The answer client gets, gathered until its status line is in: past the server's write
// timeout (60 s), after which a request still waiting for room is refused.
std::string AnswerOf(HeldClient& client) {
  std::string answer;
  EXPECT_TRUE(Eventually(
      [&] {
        answer += client.Arrived();
        return answer.find("\r\n\r\n") != std::string::npos;
      },
      90s));
  return answer;
}

// Bodies of each kind of route, stopped past what the server reads before the handler by
// their clients, hold no thread while they wait; sent whole afterwards, each gets the
// answer the same body gets when it comes at once.
TEST_F(ServeTest, StalledBodiesOfEveryKindHoldNoThreadAndEndAsWhenSentAtOnce) {
  Child child({"--workspace", Workspace()}, Env());
  const int port = BannerPort(child);
  ASSERT_GT(port, 0);
  struct Kind {
    std::string name;
    BodyRequest request;
    int clients;
  };
  const std::vector<Kind> kinds = {
      {"a JSON body",
       WithBody("/api/v1/projects", "Content-Type: application/json\r\n",
                R"({"name":"slow body")" + std::string(2 << 20, ' ') + "}"),
       40},
      // As many as the imports that may run at once.
      {"a prompt pack import", MultipartFile("/api/v1/packs/import", 2 << 20), 2},
      {"a pack resource upload", MultipartFile("/api/v1/packs/nopack/resources", 2 << 20), 20},
      {"a model plug-in import",
       WithBody("/api/v1/settings/model-plugins/import",
                "X-Model-Plugin-Trust: local-code\r\nContent-Type: application/zip\r\n",
                std::string(2 << 20, 'm')),
       20},
  };
  // Each kind once at a time: its answer, and the threads it leaves for later.
  std::vector<std::string> want;
  for (const Kind& kind : kinds) {
    HeldClient client(port);
    ASSERT_TRUE(client.Send(kind.request.head + kind.request.body));
    want.push_back(StatusLine(AnswerOf(client)));
    ASSERT_FALSE(want.back().empty()) << kind.name;
  }
  ASSERT_EQ(want[0], "HTTP/1.1 200 OK");
  const pid_t pid = child.pid();
  const size_t idle_threads = StatusField(pid, "Threads");

  constexpr size_t kFirst = (1 << 20) + (64 << 10);
  std::vector<std::pair<size_t, std::unique_ptr<HeldClient>>> held;
  for (size_t k = 0; k < kinds.size(); ++k) {
    for (int i = 0; i < kinds[k].clients; ++i) {
      held.emplace_back(k, std::make_unique<HeldClient>(port));
      const BodyRequest& request = kinds[k].request;
      ASSERT_TRUE(held.back().second->Send(request.head + request.body.substr(0, kFirst)));
    }
  }
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& [kind, client] : held) {
          if (!client->AllTaken()) return false;
        }
        return true;
      },
      60s));
  // Pieces of the bodies still go to workers as they arrive, a few at a time.
  EXPECT_LE(StatusField(pid, "Threads"), idle_threads + 32)
      << "threads for " << held.size() << " stalled bodies";
  EXPECT_TRUE(HealthAnswers(port));
  for (const auto& [kind, client] : held) {
    EXPECT_EQ(client->Arrived(), "") << kinds[kind].name << " answered before its body came";
  }

  for (auto& [kind, client] : held) {
    SCOPED_TRACE(kinds[kind].name);
    ASSERT_TRUE(client->Send(std::string_view(kinds[kind].request.body).substr(kFirst)));
  }
  for (auto& [kind, client] : held) {
    SCOPED_TRACE(kinds[kind].name);
    const std::string answer = AnswerOf(*client);
    EXPECT_EQ(StatusLine(answer), want[kind]) << answer.substr(0, 400);
  }
}

// Tool calls over /mcp run within the worker pool's bound as REST requests do: a burst of
// them waits for places instead of taking a thread each, and every one is answered.
TEST_F(ServeTest, ABurstOfToolCallsWaitsForWorkersInsteadOfTakingAThreadEach) {
  // More than the pool's bound of 256 workers, within the test's open-file limit.
  constexpr int kCalls = 800;
  Child child({"--workspace", Workspace()}, Env());
  const int port = BannerPort(child);
  ASSERT_GT(port, 0);
  // Projects enough that each call works long enough for the burst's calls to overlap.
  httplib::Client api("127.0.0.1", port);
  for (int i = 0; i < 1000; ++i) {
    nlohmann::json project = {{"name", "第" + std::to_string(i) + "集"}};
    httplib::Result res = api.Post("/api/v1/projects", project.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200) << i;
  }
  std::vector<std::unique_ptr<HeldClient>> clients;
  {
    HeldClient warm(port);
    ASSERT_TRUE(warm.Send(ListProjectsCall()));
    ASSERT_EQ(StatusLine(AnswerOf(warm)), "HTTP/1.1 200 OK");
  }
  const pid_t pid = child.pid();
  const size_t idle_threads = StatusField(pid, "Threads");
  for (int i = 0; i < kCalls; ++i) {
    clients.push_back(std::make_unique<HeldClient>(port));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }

  std::atomic<bool> done{false};
  std::atomic<size_t> most{0};
  std::thread sampler([&] {
    while (!done.load()) {
      const size_t now = StatusField(pid, "Threads");
      if (now > most.load()) most.store(now);
      std::this_thread::sleep_for(1ms);
    }
  });
  const std::string call = ListProjectsCall();
  for (auto& client : clients) ASSERT_TRUE(client->Send(call));
  std::map<std::string, int> statuses;
  std::vector<std::string> answers(clients.size());
  const bool all = Eventually(
      [&] {
        bool ended = true;
        for (size_t i = 0; i < clients.size(); ++i) {
          answers[i] += clients[i]->Arrived();
          // The stream's last chunk.
          if (answers[i].find("\r\n0\r\n\r\n") == std::string::npos) ended = false;
        }
        return ended;
      },
      120s);
  done.store(true);
  sampler.join();
  for (const std::string& answer : answers) ++statuses[StatusLine(answer)];
  EXPECT_TRUE(all);
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"HTTP/1.1 200 OK", kCalls}}));
  // Every call counts against the pool's 256 workers while it runs, so a burst of them
  // takes no more threads than that, however many come.
  EXPECT_LE(most.load(), idle_threads + 256) << "threads at most, " << idle_threads << " idle";
  EXPECT_TRUE(HealthAnswers(port));
}

// The body of a chunked answer, and whether its last chunk came: an answer that ends
// without it was cut.
std::pair<std::string, bool> ChunkedBody(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return {"", false};
  at += 4;
  std::string body;
  for (;;) {
    const size_t line_end = answer.find("\r\n", at);
    if (line_end == std::string::npos) return {body, false};
    const size_t size = std::stoul(answer.substr(at, line_end - at), nullptr, 16);
    at = line_end + 2;
    if (answer.size() < at + size + 2) return {body, false};
    if (size == 0) return {body, true};
    body.append(answer, at, size);
    at += size + 2;
  }
}

bool RefusedToComeBack(const std::string& answer) {
  return answer.rfind("HTTP/1.1 503 ", 0) == 0 &&
         answer.find("\r\nRetry-After: ") != std::string::npos;
}

// Reads each client's answer until it is over: its last chunk came, a refusal's head came,
// or the server closed the connection. False when one was not over within timeout.
bool ReadEachAnswer(const std::vector<std::unique_ptr<HeldClient>>& clients,
                    std::vector<std::string>* answers, std::chrono::seconds timeout) {
  answers->resize(clients.size());
  auto over = [&](size_t i) {
    const std::string& answer = (*answers)[i];
    const bool ended =
        answer.size() >= 7 && answer.compare(answer.size() - 7, 7, "\r\n0\r\n\r\n") == 0;
    return clients[i]->Closed() || ended ||
           (RefusedToComeBack(answer) && answer.find("\r\n\r\n") != std::string::npos);
  };
  return Eventually(
      [&] {
        bool every = true;
        for (size_t i = 0; i < clients.size(); ++i) {
          if (over(i)) continue;
          (*answers)[i] += clients[i]->Arrived();
          if (!over(i)) every = false;
        }
        return every;
      },
      timeout);
}

// A burst of calls whose clients read only later, with receive windows small enough that what
// they have not read waits in the server: each is answered with the whole list or refused
// with Retry-After, never cut and never a complete answer with less than the list.
TEST_F(ServeTest, ABurstOfToolCallsReadLateIsAnsweredWholeOrRefusedNeverCut) {
  constexpr int kCalls = 2000;
  Child child({"--workspace", Workspace()}, Env());
  const int port = BannerPort(child);
  ASSERT_GT(port, 0);
  httplib::Client api("127.0.0.1", port);
  for (int i = 0; i < 1000; ++i) {
    nlohmann::json project = {{"name", "第" + std::to_string(i) + "集"}, {"description", "短剧"}};
    httplib::Result res = api.Post("/api/v1/projects", project.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200) << i;
  }
  const std::string call = ListProjectsCall();
  // The answer every call must get whole: the same list, asked alone.
  std::string reference;
  {
    HeldClient warm(port);
    ASSERT_TRUE(warm.Send(call));
    ASSERT_TRUE(Eventually(
        [&] {
          reference += warm.Arrived();
          return ChunkedBody(reference).second;
        },
        60s));
    ASSERT_EQ(StatusLine(reference), "HTTP/1.1 200 OK");
    reference = ChunkedBody(reference).first;
    ASSERT_EQ(nlohmann::json::parse(reference.substr(reference.find("data: ") +
                                                     6))["result"]["structuredContent"]["projects"]
                  .size(),
              1000u);
  }
  std::vector<std::unique_ptr<HeldClient>> clients;
  for (int i = 0; i < kCalls; ++i) {
    clients.push_back(std::make_unique<HeldClient>(port, 4096));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  for (auto& client : clients) ASSERT_TRUE(client->Send(call));
  // Nobody reads for a while: what the server made of the answers waits in it meanwhile. (A
  // new request now could make a stalled answer give way, which the bound allows.)
  std::this_thread::sleep_for(2s);

  std::vector<std::string> answers;
  EXPECT_TRUE(ReadEachAnswer(clients, &answers, 240s));
  std::map<std::string, int> outcomes;
  for (const std::string& answer : answers) {
    if (RefusedToComeBack(answer)) {
      ++outcomes["refused with Retry-After"];
      continue;
    }
    const auto [body, last] = ChunkedBody(answer);
    if (StatusLine(answer) == "HTTP/1.1 200 OK" && last && body == reference) {
      ++outcomes["whole"];
    } else {
      ++outcomes[StatusLine(answer) + (last ? ", ended with " : ", cut after ") +
                 std::to_string(body.size()) + " bytes"];
    }
  }
  const int refused =
      outcomes.count("refused with Retry-After") ? outcomes["refused with Retry-After"] : 0;
  EXPECT_EQ(outcomes["whole"] + refused, kCalls) << ::testing::PrintToString(outcomes);
  EXPECT_GT(outcomes["whole"], 0);
  EXPECT_TRUE(HealthAnswers(port));
}

// Each of its threads counts against the user's limit: clients whose bodies trickle in take
// none, requests that would need one more than the limit gives are refused, and it lives.
TEST_F(ServeTest, UnderASmallLimitOnTheUsersProcessesHeldClientsLeaveTheServerServing) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv") ||
      !std::filesystem::exists("/usr/bin/prlimit")) {
    GTEST_SKIP() << "needs root to run the server as an unprivileged user";
  }
  // The limit counts every process of the user: a user of this run's own, which no account
  // and no other copy of this test shares, leaves the server all of it.
  const uid_t user = 200000 + static_cast<uid_t>(::getpid() % 100000);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           std::filesystem::path(Workspace()).parent_path())) {
    ::lchown(entry.path().c_str(), user, user);
  }
  ::chown(std::filesystem::path(Workspace()).parent_path().c_str(), user, user);
  const std::string id = std::to_string(user);
  Child child({"--workspace", Workspace()}, Env(),
              {"/usr/bin/prlimit", "--nproc=48:48", "/usr/bin/setpriv", "--reuid=" + id,
               "--regid=" + id, "--clear-groups"});
  const int port = BannerPort(child);
  ASSERT_GT(port, 0) << child.Stderr();
  ASSERT_TRUE(HealthAnswers(port));

  // Answers larger than what the server keeps for a client that does not read them, yet all
  // of them together within its bound on answers waiting for clients: no request below
  // waits for room, which would take the server's write timeout.
  httplib::Client api("127.0.0.1", port);
  for (int i = 0; i < 150; ++i) {
    nlohmann::json project = {{"name", "第" + std::to_string(i) + "集"},
                              {"description", std::string(5000, 'd')}};
    httplib::Result res = api.Post("/api/v1/projects", project.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200) << i;
  }

  // Bodies that wait for their clients, whole-body reads among them, hold no thread: more
  // of them than the limit has threads for.
  std::vector<std::unique_ptr<HeldClient>> slow, uploads, readers;
  const std::string opening =
      "POST /api/v1/projects HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(2 << 20) + "\r\n\r\n{\"name\":\"" + std::string((1 << 20) + (64 << 10), 'n');
  for (int i = 0; i < 60; ++i) {
    slow.push_back(std::make_unique<HeldClient>(port));
    ASSERT_TRUE(slow.back()->Send(opening));
    uploads.push_back(std::make_unique<HeldClient>(port));
    ASSERT_TRUE(uploads.back()->Send(UploadOpening((1 << 20) + (64 << 10))));
  }
  ASSERT_TRUE(Eventually(
      [&] {
        for (size_t i = 0; i < slow.size(); ++i) {
          if (!slow[i]->AllTaken() || !uploads[i]->AllTaken()) return false;
        }
        return true;
      },
      60s));
  EXPECT_TRUE(HealthAnswers(port));

  // Clients that never read answers of several MiB, at a limit that leaves the server no
  // thread beyond those it has: each is answered whole, or refused with 503 and Retry-After
  // when it would need one more, and the server lives. The limit is taken from the server's
  // own threads, so that it binds however many processors this machine has.
  const pid_t pid = child.pid();
  ASSERT_TRUE(LimitProcesses(pid, user, StatusField(pid, "Threads"), 48));
  for (int i = 0; i < 60; ++i) {
    readers.push_back(std::make_unique<HeldClient>(port, 4096));
    ASSERT_TRUE(readers.back()->Send(ListProjectsCall()));
  }
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& reader : readers) {
          if (reader->Unread() == 0 && !reader->PeerClosed()) return false;
        }
        return true;
      },
      // Past the server's bound on answers that wait for their clients, a request waits for
      // room, and is refused once it waited the write timeout (60 s): more than that.
      110s))
      << "a reader got no answer";
  EXPECT_TRUE(child.Alive()) << child.Stderr();
  std::vector<std::string> answers;
  EXPECT_TRUE(ReadEachAnswer(readers, &answers, 120s)) << "an answer never ended";
  // Whole, refused, or — an answer that stalled past the bound gives way to a new request —
  // cut: the connection closed before the last chunk, never an end that is not one.
  for (size_t i = 0; i < answers.size(); ++i) {
    const auto [body, last] = ChunkedBody(answers[i]);
    const size_t data = body.find("data: ");
    nlohmann::json reply = nlohmann::json::parse(
        data == std::string::npos ? std::string() : body.substr(data + 6), nullptr, false);
    const bool whole = StatusLine(answers[i]) == "HTTP/1.1 200 OK" && last &&
                       !reply.is_discarded() &&
                       reply["result"]["structuredContent"]["projects"].size() == 150;
    const bool cut = readers[i]->Closed() && !last && !RefusedToComeBack(answers[i]);
    EXPECT_TRUE(whole || RefusedToComeBack(answers[i]) || cut) << answers[i].substr(0, 400);
  }
  readers.clear();
  ASSERT_TRUE(LimitProcesses(pid, user, 48, 48));

  // Sent whole at once, the bodies need handlers side by side: each is answered by its
  // route, or refused with 503 and Retry-After when no thread is left for it.
  const std::string rest = std::string((1 << 20) - (64 << 10) - 11, 'n') + "\"}";
  // A body the server refused while its client was still sending (503, past what the
  // server may hold) ends with the connection closed, so the rest cannot be sent to it.
  std::vector<bool> sent;
  for (auto& client : slow) sent.push_back(client->Send(rest));
  for (size_t i = 0; i < slow.size(); ++i) {
    if (!sent[i]) continue;
    const std::string answer = AnswerOf(*slow[i]);
    const bool answered =
        answer.rfind("HTTP/1.1 200 ", 0) == 0 || answer.rfind("HTTP/1.1 400 ", 0) == 0;
    const bool turned_away = answer.rfind("HTTP/1.1 503 ", 0) == 0 &&
                             answer.find("\r\nRetry-After: ") != std::string::npos;
    EXPECT_TRUE(answered || turned_away) << answer.substr(0, 300);
  }
  EXPECT_TRUE(child.Alive()) << child.Stderr();

  uploads.clear();
  slow.clear();
  EXPECT_TRUE(Eventually([&] { return HealthAnswers(port); }, 60s));
  EXPECT_TRUE(child.Alive());
  EXPECT_EQ(child.Stderr().find("terminate called"), std::string::npos) << child.Stderr();
}

}  // namespace
