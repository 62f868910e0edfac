// The server's own time per agent turn against the bare pi it runs, in one run. Through
// `serve`: the real executable on a new workspace with the pi bundle, the custom compatible
// API connector and a profile over a loopback chat-completions model, one project session;
// each round POSTs a message and times it until the model sees the request, then waits for
// the turn to end. Bare: the same pi launcher started in RPC mode on an agent directory
// whose models name the same loopback model, no extensions, no MCP servers, one prompt
// written at spawn, timed from spawn to the model request. Rounds alternate the order. The
// difference is what the server adds to a turn; pi with only the managed extension and the
// launcher's own time stamp split it further. The rounds are the session's later turns: when
// the server keeps the session's pi between turns they launch no pi, and their whole time
// from the POST to the model request is the server's own (with the kept pi's handling of the
// prompt); the first turn, which starts pi, is reported apart. Last, the first turns of new
// sessions of the same project, sent 2 s or 0.2 s after their chat was opened (as the chat
// page opens a session before the user writes), and of new projects' first sessions, 2 s
// after, in this workspace and in new ones: the server starts their pi when they are opened, so
// each of these sessions should launch one pi, and a turn sent soon after the opening waits only
// for the rest of its start.
//
//   agent_turn_bench [--rounds=7] [--server=PATH] [--keep] [--log-level=debug]
// (--log-level is for reading the server's request log of a kept run, not for figures)
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "packages/base/testing/loopback_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;
using json = nlohmann::json;

constexpr char kModel[] = "custom-loop/m1";
constexpr char kPi[] = PLUVO_NPM_DIR "/node_modules/.bin/pi";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "agent_turn_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Flag(int argc, char** argv, const char* name, std::string fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  }
  return fallback;
}

bool HasFlag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == std::string("--") + name) return true;
  }
  return false;
}

// Both clocks count in nanoseconds here, so one overload serves both.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// A loopback chat-completions model that stamps each request when its body has arrived and
// answers every POST with a short streamed text, every GET with a one-model list.
class TimedChatServer {
 public:
  struct Request {
    Clock::time_point arrived;
    Wall::time_point arrived_wall;
    std::string method;
    std::string path;
    std::string body;
  };

  TimedChatServer()
      : server_([this](pluvo::testsupport::LoopbackServer::Exchange& x) { Handle(x); }) {}

  std::string BaseURL() const { return server_.URL("/v1"); }
  size_t Count() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  std::vector<Request> Since(size_t from) {
    std::lock_guard lock(mu_);
    return {requests_.begin() + static_cast<std::ptrdiff_t>(std::min(from, requests_.size())),
            requests_.end()};
  }
  // The first chat-completions request at index from or later.
  std::optional<Request> WaitForChat(size_t from, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<Request> found;
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < requests_.size(); ++i) {
        if (requests_[i].method == "POST" &&
            requests_[i].path.find("/chat/completions") != std::string::npos) {
          found = requests_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  // Runs once the whole request has been read.
  void Handle(pluvo::testsupport::LoopbackServer::Exchange& x) {
    Request request{.arrived = Clock::now(), .arrived_wall = Wall::now()};
    const std::string& line = x.request().request_line;
    const size_t sp = line.find(' ');
    request.method = line.substr(0, sp);
    request.path = line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
    request.body = x.request().body;
    const bool chat = request.method == "POST";
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(request));
      cv_.notify_all();
    }
    if (!chat) {
      const std::string body = R"({"object":"list","data":[{"id":"m1","object":"model"}]})";
      x.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      return;
    }
    auto chunk = [](const json& delta, const json& finish) {
      const json c = {{"id", "chatcmpl-1"},
                      {"object", "chat.completion.chunk"},
                      {"created", 1},
                      {"model", "m1"},
                      {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
      return "data: " + c.dump() + "\n\n";
    };
    x.Send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: "
        "no-cache\r\nConnection: close\r\n\r\n" +
        chunk({{"role", "assistant"}, {"content", "ok"}}, nullptr) + chunk(json::object(), "stop") +
        "data: [DONE]\n\n");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  pluvo::testsupport::LoopbackServer server_;  // last: stopped before what its handler touches
};

// The pi bundle as setup lays it out below tools_dir, its launcher then replaced by one that
// appends the wall time of each exec to spawns before it execs pi: the only moment of a
// turn's spawn seen from outside. bash for $EPOCHREALTIME, a builtin, so the stamp costs no
// process.
void LayOutPiBundle(const std::string& tools_dir, const std::string& spawns) {
  const std::string command = std::string("'") + PLUVO_PI_BUNDLE_SCRIPT + "' '" + tools_dir +
                              "' '" PLUVO_NPM_DIR "/node_modules'";
  if (std::system(command.c_str()) != 0) Fail("laying out the pi bundle: " + command);
  WriteText(tools_dir + "/pi/bin/pi",
            "#!/bin/bash\nprintf '%s\\n' \"$EPOCHREALTIME\" >>'" + spawns + "'\nexec " +
                std::string(kPi) + " \"$@\"\n",
            0755);
}

// The last stamp the launcher wrote.
std::optional<Wall::time_point> LastSpawn(const std::string& spawns) {
  std::istringstream lines(ReadText(spawns));
  std::string line, last;
  while (std::getline(lines, line)) {
    if (!line.empty()) last = line;
  }
  if (last.empty()) return std::nullopt;
  const double seconds = std::stod(last);
  return Wall::time_point(
      std::chrono::duration_cast<Wall::duration>(std::chrono::duration<double>(seconds)));
}

size_t SpawnCount(const std::string& spawns) {
  const std::string text = ReadText(spawns);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A child in a process group of its own with its output in files, or a stdin pipe and a
// stdout reader when asked.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::vector<std::string>& env,
          const std::string& cwd, const std::string& out_file, const std::string& err_file,
          bool rpc) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (rpc && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)) Fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (rpc) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> args_text = args, env_text = env;
    std::vector<char*> argv, envp;
    for (std::string& a : args_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) {
      Fail("cannot spawn " + args[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rpc) {
      ::close(in[0]);
      ::close(out[1]);
      stdin_ = in[1];
      reader_ = std::thread([this, fd = out[0]] { Read(fd); });
    }
  }
  ~Process() {
    CloseStdin();
    if (!Wait(std::chrono::seconds(5))) {
      ::kill(-pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
    if (reader_.joinable()) reader_.join();
  }

  void Write(const std::string& line) {
    for (size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(stdin_, line.data() + done, line.size() - done);
      if (n <= 0) Fail("writing to pi failed");
      done += static_cast<size_t>(n);
    }
  }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void Terminate() { ::kill(-pid_, SIGTERM); }
  bool Wait(Clock::duration timeout) {
    for (auto deadline = Clock::now() + timeout; !exited_;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        break;
      }
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  bool Alive() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  // The first stdout line of type, waited for.
  std::optional<json> WaitForType(const std::string& type, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<json> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const json& line : lines_) {
        if (line.is_object() && line.value("type", "") == type) {
          found = line;
          return true;
        }
      }
      return closed_;
    });
    return found;
  }

 private:
  void Read(int fd) {
    std::string pending;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      pending.append(buf, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        json line = json::parse(pending.substr(0, end), nullptr, false);
        pending.erase(0, end + 1);
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(line));
        cv_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> lines_;
  bool closed_ = false;
};

// The real `serve` on a new workspace, with one project session whose model is the loop.
class Serve {
 public:
  Serve(const std::string& server, const std::string& dir, const TimedChatServer& model,
        const std::string& spawns, const std::string& log_level)
      : dir_(dir), spawns_(spawns) {
    const std::string workspace = dir + "/ws";
    LayOutPiBundle(dir + "/tools", spawns);
    fs::create_directories(dir + "/home");
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin", "HOME=" + dir + "/home", "XDG_CONFIG_HOME=" + dir + "/config",
        "NO_COLOR=1",         "QUORVEL_SERVER_PORT=0", "QUORVEL_AGENT_BIN_DIR=" + dir + "/tools"};
    if (!log_level.empty()) env.push_back("QUORVEL_LOG_LEVEL=" + log_level);
    process_.emplace(std::vector<std::string>{server, "serve", "--workspace", workspace}, env, dir,
                     dir + "/serve.out", dir + "/serve.err", false);
    for (auto deadline = Clock::now() + std::chrono::seconds(30);;) {
      const std::string out = ReadText(dir + "/serve.out");
      const size_t at = out.find("Serving workspace at http://127.0.0.1:");
      if (at != std::string::npos && out.find("Agent runtime: ") != std::string::npos) {
        port_ = std::stoi(out.substr(at + std::strlen("Serving workspace at http://127.0.0.1:")));
        break;
      }
      if (!process_->Alive())
        Fail("serve ended before its banner:\n" + ReadText(dir + "/serve.err"));
      if (Clock::now() > deadline) Fail("serve printed no banner within 30 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ConnectModel(model);
    NewProjectSession("Bench");
  }
  ~Serve() {
    if (process_) process_->Terminate();
  }

  struct Turn {
    double post_to_model_ms = 0;
    double post_answer_ms = 0;
    double post_to_spawn_ms = -1;  // -1 when the launcher left no stamp for this turn
    double spawn_to_model_ms = -1;
    size_t spawns = 0;
    size_t request_bytes = 0;
    size_t tools = 0;
    size_t model_requests = 0;
  };

  // A new session of the project, whose chat is opened as the chat page opens it; the
  // following turns go to it.
  void OpenNewSession() {
    const std::string session =
        Call("POST", sessions_, {{"newSession", true}})["data"]["sessionId"];
    base_ = sessions_ + "/" + session;
    Call("GET", base_ + "/chat");
  }
  // The first session of a new project, which has had no turn yet, opened the same way;
  // the following turns go to it.
  void OpenNewProject(const std::string& name) {
    NewProjectSession(name);
    OpenChat();
  }
  // A new project and its first session, whose chat is not opened yet.
  void NewProjectSession(const std::string& name) {
    const std::string project = Call("POST", "/api/v1/projects", {{"name", name}})["data"]["id"];
    sessions_ = "/api/v1/projects/" + project + "/agent/sessions";
    const std::string session = Call("POST", sessions_)["data"]["sessionId"];
    base_ = sessions_ + "/" + session;
  }
  void OpenChat() { Call("GET", base_ + "/chat"); }

  // The project's model picker, as the chat page loads it: this lists the models, which
  // launches pi once for the listing.
  void LoadPicker() {
    const std::string agent = sessions_.substr(0, sessions_.rfind('/'));
    const json config = Call("GET", agent + "/runtime-config");
    if (config["data"]["model"]["options"].empty()) Fail("the picker offers no model");
  }
  // The pi launches so far.
  size_t Launches() const { return SpawnCount(spawns_); }

  Turn RunTurn(TimedChatServer& model) {
    httplib::Client client = Client();
    const size_t from = model.Count();
    const size_t spawns_before = SpawnCount(spawns_);
    const std::string body = json{{"prompt", "hi"}, {"model", {{"value", kModel}}}}.dump();
    const Wall::time_point began_wall = Wall::now();
    const Clock::time_point began = Clock::now();
    httplib::Result res = client.Post(base_ + "/messages", body, "application/json");
    const Clock::time_point answered = Clock::now();
    if (!res || res->status != 200) {
      Fail("POST messages: " +
           (res ? std::to_string(res->status) + " " + res->body : std::string("no answer")));
    }
    std::optional<TimedChatServer::Request> request =
        model.WaitForChat(from, std::chrono::seconds(60));
    if (!request) Fail("serve: the model saw no request within 60 s; see " + dir_ + "/serve.err");
    Turn turn{.post_to_model_ms = Ms(request->arrived - began),
              .post_answer_ms = Ms(answered - began),
              .request_bytes = request->body.size()};
    const json sent = json::parse(request->body, nullptr, false);
    if (sent.is_object() && sent.contains("tools")) turn.tools = sent["tools"].size();
    WriteText(dir_ + "/model_request.json", request->body);
    WaitForTurnEnd();
    turn.spawns = SpawnCount(spawns_) - spawns_before;
    if (turn.spawns > 0) {
      // The launch that preceded the model request is this turn's pi.
      std::optional<Wall::time_point> spawned = LastSpawn(spawns_);
      if (spawned && *spawned <= request->arrived_wall) {
        turn.post_to_spawn_ms = Ms(*spawned - began_wall);
        turn.spawn_to_model_ms = Ms(request->arrived_wall - *spawned);
      }
    }
    for (const TimedChatServer::Request& r : model.Since(from)) {
      if (r.method == "POST") ++turn.model_requests;
    }
    return turn;
  }

 private:
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(60, 0);
    return client;
  }
  json Call(const std::string& method, const std::string& path, const json& body = nullptr) {
    httplib::Client client = Client();
    const std::string text = body.is_null() ? "" : body.dump();
    httplib::Result res = method == "GET"   ? client.Get(path)
                          : method == "PUT" ? client.Put(path, text, "application/json")
                                            : client.Post(path, text, "application/json");
    if (!res) Fail(method + " " + path + ": no answer");
    if (res->status != 200)
      Fail(method + " " + path + ": " + std::to_string(res->status) + " " + res->body);
    return json::parse(res->body, nullptr, false);
  }
  // A profile named "Loop" (connection "custom-loop") over the model, with a key, saved as
  // the settings page saves it.
  void ConnectModel(const TimedChatServer& model) {
    const json settings = Call("GET", "/api/v1/settings/model-connections");
    Call("PUT", "/api/v1/settings/model-connections",
         {{"revision", settings["data"]["revision"]},
          {"profiles",
           {{{"name", "Loop"},
             {"baseURL", model.BaseURL()},
             {"model", "m1"},
             {"protocol", "chatCompletions"},
             {"enabled", true}}}}});
    Call("PUT", "/api/v1/settings/model-connections/profiles/loop/api-key",
         {{"apiKey", "sk-loop"}});
  }
  void WaitForTurnEnd() {
    json last;
    for (auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      last = Call("GET", base_ + "/status")["data"];
      const std::string status = last.value("lastStatus", "");
      if (!status.empty() && status != "running" && !last.value("running", false)) {
        if (status != "completed" && status != "succeeded") {
          Fail("serve: the turn ended " + status + ": " + last.dump());
        }
        return;
      }
    }
    Fail("serve: the turn did not end within 60 s; last status " + last.dump());
  }

  std::string dir_;
  std::string spawns_;
  std::optional<Process> process_;
  int port_ = 0;
  std::string sessions_;
  std::string base_;
};

// pi on an agent directory of its own, through the same launcher, with the loop model.
class BarePi {
 public:
  // With extension set, pi also loads the managed extension with no MCP servers, as the
  // server would start it with MCP disabled.
  BarePi(const std::string& dir, const std::string& launcher, const TimedChatServer& model,
         const std::string& spawns, bool extension)
      : dir_(dir), launcher_(launcher), spawns_(spawns), extension_(extension) {
    fs::create_directories(dir + "/agent");
    fs::create_directories(dir + "/work");
    const json models = {{"providers",
                          {{"loop",
                            {{"baseUrl", model.BaseURL()},
                             {"api", "openai-completions"},
                             {"apiKey", "sk-loop"},
                             {"models", {{{"id", "m1"}, {"input", {"text"}}}}}}}}}};
    WriteText(dir + "/agent/models.json", models.dump(), 0600);
  }

  struct Turn {
    double spawn_to_model_ms = 0;
    double launcher_to_model_ms = -1;
    size_t request_bytes = 0;
    size_t tools = 0;
  };

  Turn RunTurn(TimedChatServer& model) {
    std::vector<std::string> args = {launcher_,     "--mode",
                                     "rpc",         "--no-extensions",
                                     "--no-skills", "--no-prompt-templates",
                                     "--no-themes", "--no-context-files"};
    if (extension_) {
      args.push_back("--extension");
      args.push_back(extension_path_);
    }
    for (const std::string& a :
         {std::string("--session-dir"), dir_ + "/agent/sessions", std::string("--session"),
          dir_ + "/agent/sessions/bare.jsonl", std::string("--model"), std::string("m1"),
          std::string("--provider"), std::string("loop")}) {
      args.push_back(a);
    }
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "HOME=" + dir_ + "/home",
                                    "PI_CODING_AGENT_DIR=" + dir_ + "/agent",
                                    "PI_SKIP_VERSION_CHECK=1",
                                    "PI_TELEMETRY=0",
                                    "PI_OFFLINE=1"};
    if (extension_) {
      env.push_back("QUORVEL_PI_POLICY=" + json{{"networkAccess", false},
                                                {"permission", "ask"},
                                                {"readableRoots", {dir_ + "/work"}},
                                                {"writableRoots", {dir_ + "/work"}}}
                                               .dump());
      env.push_back("QUORVEL_PI_MCP_SERVERS=null");
      env.push_back("QUORVEL_PI_MCP_DISABLED=1");
    }
    const size_t from = model.Count();
    const Clock::time_point began = Clock::now();
    Process pi(args, env, dir_ + "/work", "", dir_ + "/pi.err", true);
    // pi reads its stdin once it is ready: the prompt waits in the pipe, as a client that
    // sends at once would have it.
    pi.Write(R"({"id":"p1","type":"prompt","message":"hi"})"
             "\n");
    std::optional<TimedChatServer::Request> request =
        model.WaitForChat(from, std::chrono::seconds(60));
    if (!request) Fail("bare pi: the model saw no request within 60 s; see " + dir_ + "/pi.err");
    Turn turn{.spawn_to_model_ms = Ms(request->arrived - began),
              .request_bytes = request->body.size()};
    const json sent = json::parse(request->body, nullptr, false);
    if (sent.is_object() && sent.contains("tools")) turn.tools = sent["tools"].size();
    WriteText(dir_ + "/model_request.json", request->body);
    if (std::optional<Wall::time_point> spawned = LastSpawn(spawns_)) {
      turn.launcher_to_model_ms = Ms(request->arrived_wall - *spawned);
    }
    if (!pi.WaitForType("agent_end", std::chrono::seconds(60))) {
      Fail("bare pi: the turn did not end; see " + dir_ + "/pi.err");
    }
    return turn;  // pi ends at the end of its stdin
  }

  void UseExtension(const std::string& path) { extension_path_ = path; }

 private:
  std::string dir_;
  std::string launcher_;
  std::string spawns_;
  bool extension_;
  std::string extension_path_;
};

struct Series {
  std::string name;
  std::vector<double> values;
  void Add(double v) { values.push_back(v); }
  // A phase whose stamp was missing comes as -1 and is left out.
  void AddSeen(double v) {
    if (v >= 0) values.push_back(v);
  }
  double Median() const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    return v.empty()      ? 0
           : v.size() % 2 ? v[v.size() / 2]
                          : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  void Print(const char* unit = "ms") const {
    if (values.empty()) {
      std::printf("%-36s n/a\n", name.c_str());
      return;
    }
    std::printf("%-36s %9.1f %s  min %9.1f  max %9.1f  n=%zu\n", name.c_str(), Median(), unit,
                *std::min_element(values.begin(), values.end()),
                *std::max_element(values.begin(), values.end()), values.size());
  }
};

std::string LoadAverage() {
  std::string text = ReadText("/proc/loadavg");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// What the rounds measure, each series printed under its name.
struct Figures {
  Series serve_total{"serve_post_to_model_ms"}, bare_total{"bare_pi_spawn_to_model_ms"},
      added{"server_added_ms"}, post_answer{"serve_post_answer_ms"},
      post_to_spawn{"serve_post_to_pi_launch_ms"}, serve_launch{"serve_pi_launch_to_model_ms"},
      bare_launch{"bare_pi_launch_to_model_ms"}, ext_total{"ext_pi_spawn_to_model_ms"},
      ext_launch{"ext_pi_launch_to_model_ms"}, runtime_added{"serve_runtime_added_ms"};
  // A turn that launches no pi: all of its time to the model request is the server's own.
  Series opened_first{"serve_opened_first_turn_added_ms"};
  // Sent before the pi started ahead can be ready: it waits for that pi, and what the server
  // adds is the time past the rest of its start.
  Series opened_soon{"serve_opened_soon_post_to_model_ms"};
  Series project_first{"serve_project_first_turn_added_ms"};
  Series workspace_first{"serve_workspace_first_turn_added_ms"};
  size_t opened_spawns = 0, soon_spawns = 0, project_spawns = 0, workspace_spawns = 0;
  double first_serve_ms = 0, first_bare_ms = 0;
  size_t serve_bytes = 0, bare_bytes = 0, serve_tools = 0, bare_tools = 0, spawns = 0, requests = 0;
};

// The session's later turns through serve, bare pi and pi with the managed extension.
void TimeLaterTurns(Serve& serve, BarePi& bare, BarePi& ext, TimedChatServer& model, int rounds,
                    Figures& f) {
  for (int r = 0; r < rounds; ++r) {
    Serve::Turn s;
    BarePi::Turn b, e;
    // The order turns round by round, so that neither side always follows the other.
    if (r % 2 == 0) {
      s = serve.RunTurn(model);
      b = bare.RunTurn(model);
      e = ext.RunTurn(model);
    } else {
      e = ext.RunTurn(model);
      b = bare.RunTurn(model);
      s = serve.RunTurn(model);
    }
    f.serve_total.Add(s.post_to_model_ms);
    f.bare_total.Add(b.spawn_to_model_ms);
    f.added.Add(s.post_to_model_ms - b.spawn_to_model_ms);
    f.post_answer.Add(s.post_answer_ms);
    f.post_to_spawn.AddSeen(s.post_to_spawn_ms);
    f.serve_launch.AddSeen(s.spawn_to_model_ms);
    f.bare_launch.AddSeen(b.launcher_to_model_ms);
    f.ext_total.Add(e.spawn_to_model_ms);
    f.ext_launch.AddSeen(e.launcher_to_model_ms);
    if (s.spawn_to_model_ms >= 0 && b.launcher_to_model_ms >= 0) {
      f.runtime_added.Add(s.spawn_to_model_ms - b.launcher_to_model_ms);
    }
    f.serve_bytes = s.request_bytes;
    f.bare_bytes = b.request_bytes;
    f.serve_tools = s.tools;
    f.bare_tools = b.tools;
    f.spawns = std::max(f.spawns, s.spawns);
    f.requests = std::max(f.requests, s.model_requests);
    std::printf("# round %d: serve %.1f ms, bare %.1f ms, ext %.1f ms\n", r + 1, s.post_to_model_ms,
                b.spawn_to_model_ms, e.spawn_to_model_ms);
    std::fflush(stdout);
  }
}

// First turns of new sessions of the project, each sent a while after its chat was opened,
// and of new projects' first sessions, which have had no turn to take a model from. Launches
// are counted from the opening: the pi started ahead is the session's one.
void TimeOpenedSessions(Serve& serve, TimedChatServer& model, int rounds, Figures& f) {
  struct Opened {
    const char* what;
    std::chrono::milliseconds before;
    bool new_project;
    Series* post_to_model;
    size_t* launches;
  };
  const Opened opened[] = {
      {"opened 2 s before", std::chrono::milliseconds(2000), false, &f.opened_first,
       &f.opened_spawns},
      {"opened 0.2 s before", std::chrono::milliseconds(200), false, &f.opened_soon,
       &f.soon_spawns},
      {"new project, opened 2 s before", std::chrono::milliseconds(2000), true, &f.project_first,
       &f.project_spawns},
  };
  int projects = 0;
  for (const Opened& o : opened) {
    for (int r = 0; r < rounds; ++r) {
      const size_t launches_before = serve.Launches();
      if (o.new_project) {
        serve.OpenNewProject("Bench " + std::to_string(++projects));
      } else {
        serve.OpenNewSession();
      }
      std::this_thread::sleep_for(o.before);
      Serve::Turn s = serve.RunTurn(model);
      const size_t launches = serve.Launches() - launches_before;
      o.post_to_model->Add(s.post_to_model_ms);
      *o.launches = std::max(*o.launches, launches);
      std::printf("# %s %d: first turn %.1f ms, %zu launches\n", o.what, r + 1, s.post_to_model_ms,
                  launches);
      std::fflush(stdout);
    }
  }
}

// A new workspace's first session: no turn anywhere names a model, and the pi started ahead
// takes the one the picker offers first. The page has loaded its picker, whose listing of the
// models is not the session's launch.
void TimeNewWorkspaces(const std::string& server, const std::string& dir, TimedChatServer& model,
                       const std::string& spawns_file, const std::string& log_level, int rounds,
                       Figures& f) {
  for (int r = 0; r < rounds; ++r) {
    Serve fresh(server, dir + "/fresh" + std::to_string(r), model, spawns_file, log_level);
    fresh.NewProjectSession("Fresh");
    fresh.LoadPicker();
    const size_t launches_before = fresh.Launches();
    fresh.OpenChat();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Serve::Turn s = fresh.RunTurn(model);
    const size_t launches = fresh.Launches() - launches_before;
    f.workspace_first.Add(s.post_to_model_ms);
    f.workspace_spawns = std::max(f.workspace_spawns, launches);
    std::printf("# new workspace, opened 2 s before %d: first turn %.1f ms, %zu launches\n", r + 1,
                s.post_to_model_ms, launches);
    std::fflush(stdout);
  }
}

// A figure that is not measured says so and why, instead of a number made of a missing side.
void PrintNotMeasured(const char* name, const char* why) {
  std::printf("%-36s n/a (%s)\n", name, why);
}
void PrintDifference(const char* name, const Series& a, const Series& b, double offset = 0) {
  if (a.values.empty() || b.values.empty()) {
    PrintNotMeasured(name, ((a.values.empty() ? a.name : b.name) + " not measured").c_str());
    return;
  }
  std::printf("%-36s %9.1f ms\n", name, a.Median() + offset - b.Median());
}

void PrintFigures(const Figures& f, int rounds) {
  std::printf("# figures (median, min, max over %d rounds)\n", rounds);
  f.serve_total.Print();
  f.bare_total.Print();
  // Bare pi starts a pi each turn; serve's later turns may start none. Then the two are not
  // the same work, and what serve adds is its whole time (serve_later_turn_added_ms).
  constexpr char kNoLaunch[] = "no pi started in serve's later turns";
  if (f.spawns == 0) {
    PrintNotMeasured(f.added.name.c_str(), kNoLaunch);
    PrintNotMeasured("serve_over_bare_ratio", kNoLaunch);
  } else {
    f.added.Print();
    std::printf("%-36s %9.2f x\n", "serve_over_bare_ratio",
                f.serve_total.Median() / f.bare_total.Median());
  }
  std::printf("# phases seen from outside\n");
  f.post_answer.Print();
  f.post_to_spawn.Print();
  f.serve_launch.Print();
  f.bare_launch.Print();
  f.runtime_added.Print();
  f.ext_total.Print();
  f.ext_launch.Print();
  PrintDifference("ext_over_bare_ms", f.ext_total, f.bare_total);
  // What pi spends on the server's MCP servers and the RPC handshake before the prompt.
  PrintDifference("serve_launch_over_ext_launch_ms", f.serve_launch, f.ext_launch);
  std::printf("%-36s %9.1f ms\n", "serve_later_turn_added_ms",
              f.spawns == 0 ? f.serve_total.Median() : f.added.Median());
  std::printf("%-36s %9.1f ms\n", "serve_first_turn_added_ms", f.first_serve_ms - f.first_bare_ms);
  std::printf("%-36s %9.1f ms\n", "serve_first_turn_post_to_model_ms", f.first_serve_ms);
  std::printf("%-36s %9.1f ms\n", "bare_first_turn_spawn_to_model_ms", f.first_bare_ms);
  f.opened_first.Print();
  std::printf("%-36s %9zu launches\n", "serve_opened_first_turn_launches", f.opened_spawns);
  f.opened_soon.Print();
  PrintDifference("serve_opened_soon_added_ms", f.opened_soon, f.bare_total, 200);
  std::printf("%-36s %9zu launches\n", "serve_opened_soon_launches", f.soon_spawns);
  f.project_first.Print();
  std::printf("%-36s %9zu launches\n", "serve_project_first_turn_launches", f.project_spawns);
  f.workspace_first.Print();
  std::printf("%-36s %9zu launches\n", "serve_workspace_first_turn_launches", f.workspace_spawns);
  std::printf("%-36s %9zu launches\n", "serve_pi_launches_per_turn", f.spawns);
  std::printf("%-36s %9zu requests\n", "serve_model_requests_per_turn", f.requests);
  std::printf("%-36s %9zu B (%zu tools)\n", "serve_model_request_bytes", f.serve_bytes,
              f.serve_tools);
  std::printf("%-36s %9zu B (%zu tools)\n", "bare_model_request_bytes", f.bare_bytes, f.bare_tools);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::stoi(Flag(argc, argv, "rounds", "7"));
  const std::string server = Flag(argc, argv, "server", PLUVO_SERVER_BINARY);
  const bool keep = HasFlag(argc, argv, "keep");
  const std::string log_level = Flag(argc, argv, "log-level", "");
  if (rounds < 1) Fail("--rounds must be at least 1");
  if (!fs::exists(kPi)) Fail(std::string("pi is not installed at ") + kPi + " (run scripts/setup)");
  std::signal(SIGPIPE, SIG_IGN);

  std::string dir = (fs::temp_directory_path() / "agent_turn_bench.XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) Fail("mkdtemp");
  std::printf("# agent_turn_bench: %d rounds, dir %s\n# loadavg before: %s\n", rounds, dir.c_str(),
              LoadAverage().c_str());
  std::fflush(stdout);

  Figures f;
  {
    TimedChatServer model;
    const std::string spawns_file = dir + "/spawns";
    Serve serve(server, dir + "/serve", model, spawns_file, log_level);
    const std::string launcher = dir + "/serve/tools/pi/bin/pi";
    BarePi bare(dir + "/bare", launcher, model, spawns_file, false);
    BarePi ext(dir + "/ext", launcher, model, spawns_file, true);
    ext.UseExtension(dir + "/serve/tools/pi/extension/index.ts");

    // One untimed turn of each: caches (the extension's compiled form, the page cache) are
    // warm for both sides alike.
    f.first_serve_ms = serve.RunTurn(model).post_to_model_ms;
    f.first_bare_ms = bare.RunTurn(model).spawn_to_model_ms;
    ext.RunTurn(model);

    TimeLaterTurns(serve, bare, ext, model, rounds, f);
    TimeOpenedSessions(serve, model, rounds, f);
    TimeNewWorkspaces(server, dir, model, spawns_file, log_level, rounds, f);
  }

  PrintFigures(f, rounds);
  std::printf("# loadavg after: %s\n", LoadAverage().c_str());
  if (keep) {
    std::printf("# kept %s\n", dir.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}
