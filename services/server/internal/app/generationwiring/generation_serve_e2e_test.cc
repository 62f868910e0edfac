// Generation through the real executable: the fake studio plug-in is imported over the
// settings routes, its images arrive inline (serve never downloads from loopback or private
// addresses, and no setting changes that), answers of tens of megabytes end in time, and
// serve is killed with SIGKILL at the two moments a crash must not lose or repeat work:
// while the provider runs a submitted task, and while the plug-in is still inside its
// submit call.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// PostImage uses this route by default, and InstallFakeStudio waits until the model list names it.
constexpr char kRoute[] = "fake.studio.image-async";
// A file that cannot be opened gives an empty string, so callers can poll a file that does not
// exist yet.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fake studio package as a ZIP archive, as a user would import it.
std::string FakeStudioArchive() {
  const fs::path source = fs::path(PLUVO_GENERATIONPLUGINS_TESTDATA) / "fake-studio";
  struct Entry {
    std::string name;
    std::string data;
    int mode;
  };
  // The modes are octal permission bits recorded in the archive; 0755 marks the program as
  // executable, 0644 the manifest as plain data.
  const std::vector<Entry> entries = {
      {"manifest.json", ReadFile(source / "manifest.json"), 0644},
      {"bin/fake-studio", ReadFile(source / "bin" / "fake-studio"), 0755}};
  // 1 << 20 is 1,048,576 bytes, the ceiling for the finished archive: libarchive writes into this
  // buffer and does not grow it.
  std::vector<char> buffer(1 << 20);
  size_t used = 0;
  archive* zip = archive_write_new();
  archive_write_set_format_zip(zip);
  archive_write_open_memory(zip, buffer.data(), buffer.size(), &used);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, e.mode);
    // libarchive takes no more data for an entry than the size declared here, so it is set before
    // the header is written.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    archive_write_header(zip, entry);
    archive_write_data(zip, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the ZIP's central directory and brings used up to date; taking the bytes before
  // this would cut the archive short.
  archive_write_close(zip);
  archive_write_free(zip);
  return std::string(buffer.data(), used);
}

// serve as a child process with its output in files; killed with SIGKILL when dropped.
class ServeProcess {
 public:
  ServeProcess(const std::string& dir, const std::string& workspace) : dir_(dir) {
    const std::vector<std::string> args = {PLUVO_SERVER_BINARY, "serve", "--workspace", workspace};
    // The child gets these variables and nothing from the test run's own environment. Home and
    // configuration lie under dir, and port 0 asks the system for a free port, which Port then
    // reads from the banner.
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir + "/home",
                                          "XDG_CONFIG_HOME=" + dir + "/config", "NO_COLOR=1",
                                          "QUORVEL_SERVER_PORT=0"};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC matters on a restart in the same directory: it clears the previous banner, so Port
    // does not return the port of the process that was killed.
    posix_spawn_file_actions_addopen(&files, 1, (dir + "/stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, (dir + "/stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn wants arrays of char pointers ended by a null. The pointers borrow from args and
    // env, which outlive the call.
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&files);
  }
  ~ServeProcess() { Stop(SIGKILL); }

  // The port of the banner line "Serving workspace at http://127.0.0.1:<port>", or 0.
  int Port() const {
    const std::string marker = "Serving workspace at http://127.0.0.1:";
    int port = 0;
    pluvo::testsupport::Eventually(
        [&] {
          const std::string out = ReadFile(dir_ + "/stdout");
          const size_t at = out.find(marker);
          // A banner without its newline may be half written: port 43125 could be read as 431.
          if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
          port = std::atoi(out.c_str() + at + marker.size());
          return true;
        },
        20s);
    return port;
  }
  std::string Stderr() const { return ReadFile(dir_ + "/stderr"); }
  void Stop(int signo) {
    // kill with pid 0 would signal the test's own process group, so a child that failed to spawn
    // or was already stopped is skipped.
    if (pid_ <= 0) return;
    kill(pid_, signo);
    int status = 0;
    // Waiting reaps the child and makes sure it is gone before a caller starts another server on
    // the same workspace.
    waitpid(pid_, &status, 0);
    // Lets the destructor run after an explicit Stop without signalling a pid that the system may
    // have given to another process.
    pid_ = 0;
  }

 private:
  std::string dir_;
  pid_t pid_ = 0;
};

// A status of 0 means that no response arrived, for example because the server was killed during
// the call; body is then null.
struct Answer {
  int status = 0;
  json body;
};

// Any method other than POST and DELETE is sent as a GET. The client lives for one call, so
// nothing is carried over from a server that has since been restarted on another port.
Answer Call(int port, const std::string& method, const std::string& path,
            const std::string& body = "", const httplib::Headers& headers = {}) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  httplib::Result res = [&] {
    if (method == "POST") return client.Post(path, headers, body, "application/json");
    if (method == "DELETE") return client.Delete(path, headers);
    return client.Get(path, headers);
  }();
  if (!res) return {};
  // With false as the last argument, a body that is not JSON becomes a discarded value instead of
  // an exception.
  return {res->status, json::parse(res->body, nullptr, false)};
}

// Runs one server at a time on a workspace in a temporary directory. A test calls Start, then
// InstallFakeStudio, which fills the package_ and project_ that the other helpers use. Both stay
// valid across Kill and a second Start, because the package and the project are kept in the
// workspace on disk.
class GenerationServeTest : public ::testing::Test {
 protected:
  // Resolves symbolic links, so the server is given the real path even where the temporary
  // directory is reached through a link.
  void SetUp() override { dir_ = fs::canonical(temp_.path()).string(); }
  void TearDown() override {
    // SIGINT can be handled by the server, unlike the SIGKILL of the destructor, so a test
    // normally ends with an orderly stop.
    if (child_) child_->Stop(SIGINT);
  }
  std::string Workspace() const { return dir_ + "/ws"; }

  // Starts serve on the workspace; the port, or 0.
  int Start() {
    // The old process must end first. The assignment alone would build the new one before
    // destroying the old, leaving two servers on one workspace for a moment.
    child_.reset();
    child_ = std::make_unique<ServeProcess>(dir_, Workspace());
    return child_->Port();
  }
  void Kill() { child_->Stop(SIGKILL); }

  // Imports the fake studio and waits until its package directory holds the executable.
  void InstallFakeStudio(int port) {
    // The archive travels as the raw request body. A 200 means only that the import was queued, so
    // its operation is polled until it is completed.
    Answer queued = Call(port, "POST", "/api/v1/settings/model-plugins/import", FakeStudioArchive(),
                         {{"X-Model-Plugin-Trust", "local-code"}});
    ASSERT_EQ(queued.status, 200) << queued.body.dump() << child_->Stderr();
    ASSERT_TRUE(pluvo::testsupport::Eventually(
        [&] {
          const json list = Call(port, "GET", "/api/v1/settings/model-plugins").body;
          for (const json& op : list["data"]["operations"]) {
            if (op["pluginId"] == "fake.studio" && op["state"] == "completed") return true;
          }
          return false;
        },
        30s))
        << child_->Stderr();
    // The directories between the plug-in's folder and its package are not assumed; the executable
    // is searched for by name. From <package>/bin/fake-studio, two parents up is the package,
    // where the tests put their control files.
    for (const auto& entry : fs::recursive_directory_iterator(
             Workspace() + "/.quorvel-pluvo/model-plugins/fake.studio")) {
      if (entry.path().filename() == "fake-studio")
        package_ = entry.path().parent_path().parent_path();
    }
    ASSERT_FALSE(package_.empty());
    // The completed import is not taken as proof that the route can be used: the model list must
    // name it before a message is posted.
    ASSERT_TRUE(pluvo::testsupport::Eventually(
        [&] {
          const json models = Call(port, "GET", "/api/v1/generation/models").body;
          return models.dump().find(kRoute) != std::string::npos;
        },
        30s))
        << Call(port, "GET", "/api/v1/generation/models").body.dump() << child_->Stderr();
    // Generated assets are saved into a project's library.
    Answer created = Call(port, "POST", "/api/v1/projects", R"({"name":"Night Market"})");
    ASSERT_EQ(created.status, 200) << created.body.dump();
    project_ = created.body["data"]["id"];
  }

  // Creates an empty marker file in the package directory. Tests steer the fake plug-in with such
  // files while the server runs, or between two runs.
  void Touch(const std::string& name) { std::ofstream(package_ / name) << ""; }
  // Counts the non-empty lines of the log in the package directory; a missing log counts as 0. The
  // log is on disk, so the count spans a crash and a restart, and a repeated submission would show
  // as 2.
  size_t Submissions() const {
    std::ifstream in(package_ / "submissions.log");
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) lines += !line.empty();
    return lines;
  }

  Answer PostImage(int port, const std::string& route = kRoute) {
    return Call(
        port, "POST", "/api/v1/generation/sessions/s1/messages",
        json{{"kind", "image"}, {"routeId", route}, {"projectId", project_}, {"prompt", "a cat"}}
            .dump());
  }
  // The task once pred holds for it (checked on each read, which projects the execution).
  json TaskWhen(int port, const std::string& id, const std::function<bool(const json&)>& pred,
                std::chrono::milliseconds timeout = 60s) {
    // On a timeout the failure is recorded but the last task read is still returned, so the
    // caller's own checks run against that state.
    json task;
    EXPECT_TRUE(pluvo::testsupport::Eventually(
        [&] {
          task = Call(port, "GET", "/api/v1/generation/tasks/" + id).body["data"];
          return pred(task);
        },
        timeout))
        << task.dump().substr(0, 2000) << child_->Stderr();
    return task;
  }
  // Every byte the workspace database keeps on disk, its journal files included.
  uintmax_t DatabaseBytes() const {
    // Recent writes can still sit in a journal file, so the main file alone could hide them. The
    // test of large answers compares this sum with 50 MiB, the size of its image alone.
    uintmax_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(Workspace() + "/.quorvel-pluvo/db")) {
      if (entry.path().filename().string().starts_with("app.db")) bytes += entry.file_size();
    }
    return bytes;
  }

  // Declared before child_ and so destroyed after it: the server is stopped before its directory
  // goes.
  pluvo::testsupport::TempDir temp_{"generation-e2e"};
  std::string dir_;
  std::unique_ptr<ServeProcess> child_;
  fs::path package_;
  std::string project_;
};

TEST_F(GenerationServeTest, AnAsynchronousImageIsQueuedAnnouncedAndSaved) {
  const int port = Start();
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(InstallFakeStudio(port));
  // With the marker in place before the message, the task can run to its end; the crash test
  // creates it later to hold a task in running.
  Touch("release");

  // The stream is open before the message, so its start cannot be missed.
  std::atomic<bool> connected{false}, started{false};
  std::string stream;
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  std::thread reader([&] {
    client.Get("/api/v1/generation/notifications/events", [&](const char* data, size_t size) {
      stream.append(data, size);
      // The whole text so far is searched, not just the new piece, because an event name may be
      // split between two reads.
      if (stream.find("generation.notification.connected") != std::string::npos) connected = true;
      if (stream.find("event: generation.task.started\n") != std::string::npos) started = true;
      // Returning false ends the request, which lets the reader thread finish once the start was
      // seen.
      return !started.load();
    });
  });
  ASSERT_TRUE(pluvo::testsupport::Eventually([&] { return connected.load(); }, 10s));

  Answer queued = PostImage(port);
  ASSERT_EQ(queued.status, 200) << queued.body.dump() << child_->Stderr();
  EXPECT_EQ(queued.body["data"]["status"], "queued") << queued.body.dump();
  const std::string id = queued.body["data"]["id"];
  ASSERT_FALSE(id.empty());

  EXPECT_TRUE(pluvo::testsupport::Eventually([&] { return started.load(); }, 60s)) << stream;
  // If the start event never came, the stream is still open, and join would wait for it without
  // this.
  client.stop();
  reader.join();

  json task = TaskWhen(port, id, [](const json& t) { return t["status"] == "completed"; });
  ASSERT_EQ(task["assets"].size(), 1u) << task.dump();
  // Saved into the library: the asset is a library asset served by this server.
  const json asset = task["assets"][0];
  const std::string asset_id = asset.value("assetId", "");
  ASSERT_FALSE(asset_id.empty()) << task.dump();
  EXPECT_EQ(asset["url"], "/api/v1/asset-catalog/assets/" + asset_id + "/content");
  httplib::Client library("127.0.0.1", port);
  httplib::Result content = library.Get(asset["url"].get<std::string>());
  ASSERT_TRUE(content);
  EXPECT_EQ(content->status, 200);
  // A PNG file begins with the byte 0x89 and the letters PNG. The hex escape ends at P, which is
  // no hex digit.
  EXPECT_EQ(content->body.substr(0, 4), "\x89PNG");
  EXPECT_EQ(Submissions(), 1u);
}

TEST_F(GenerationServeTest, LargeSynchronousAnswersEndWithinHalfAMinute) {
  const int port = Start();
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(InstallFakeStudio(port));
  // 50 << 20 is 52,428,800 bytes. The control files hold such sizes as decimal text, and each
  // temporary stream is closed at the end of its statement, before the first message is posted.
  constexpr size_t kImageBytes = size_t{50} << 20;
  std::ofstream(package_ / "inline-image-bytes") << kImageBytes;
  std::ofstream(package_ / "text-bytes") << (size_t{20} << 20);

  Answer image = PostImage(port, "fake.studio.image-sync");
  ASSERT_EQ(image.status, 200) << image.body.dump() << child_->Stderr();
  Answer text = Call(port, "POST", "/api/v1/generation/sessions/s2/messages",
                     json{{"kind", "text"},
                          {"routeId", "fake.studio.text-stream"},
                          {"projectId", project_},
                          {"prompt", "a long story"}}
                         .dump());
  ASSERT_EQ(text.status, 200) << text.body.dump() << child_->Stderr();

  // Every status outside this list counts as final, so an unexpected ending is reported by the
  // checks below instead of being waited out.
  auto settled = [](const json& t) {
    for (const char* active :
         {"queued", "submitting", "submitted", "running", "pending", "processing"}) {
      if (t["status"] == active) return false;
    }
    return t.contains("status");
  };
  // Both from the moment they were submitted.
  const json saved = TaskWhen(port, image.body["data"]["id"], settled, 30s);
  const json refused = TaskWhen(port, text.body["data"]["id"], settled, 30s);
  EXPECT_EQ(saved["status"], "succeeded") << saved.dump().substr(0, 2000);  // as answered
  ASSERT_EQ(saved["assets"].size(), 1u) << saved.dump().substr(0, 2000);
  httplib::Client library("127.0.0.1", port);
  library.set_read_timeout(30, 0);
  httplib::Result content = library.Get(saved["assets"][0]["url"].get<std::string>());
  ASSERT_TRUE(content);
  EXPECT_EQ(content->status, 200);
  // Comparing the full length shows that the image was not cut on its way from the plug-in to the
  // library.
  EXPECT_EQ(content->body.size(), kImageBytes);
  EXPECT_EQ(content->body.substr(0, 4), "\x89PNG");
  // A text is bound as a streamed one is.
  EXPECT_EQ(refused["status"], "failed");
  // The two texts say that the generation request failed and that the text result exceeds the size
  // limit: the text of 20 MiB is refused although the image of 50 MiB is kept.
  EXPECT_EQ(refused["message"], "生成请求失败。");
  EXPECT_EQ(refused["error"], "文本结果超过大小限制");
  // Neither answer went into the database.
  EXPECT_LT(DatabaseBytes(), uintmax_t{50} << 20);
}

// A text stream whose words come far closer together than a save window is still saved
// while they keep coming, and a kill of the server loses nothing that was saved: what the
// client had received a moment before is on the task, before and after the restart.
TEST_F(GenerationServeTest, AStreamKeptArrivingIsSavedAsItGoesAndAKillKeepsWhatWasSaved) {
  int port = Start();
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(InstallFakeStudio(port));
  std::ofstream(package_ / "stream-delay") << "0.01";
  std::string words;
  // 6000 words at 10 ms each take about a minute, which leaves time to kill the server in
  // mid-stream. The words are numbered, so a lost or repeated one breaks the prefix comparisons
  // below.
  for (int i = 0; i < 6000; ++i) words += "w" + std::to_string(i) + " ";
  std::ofstream(package_ / "stream-text") << words;

  // Guards frames, received, task_id and deltas, which the reader thread writes while the test
  // thread looks at them.
  std::mutex mu;
  std::string frames, received, task_id;
  int deltas = 0;
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);
  std::thread reader([&] {
    httplib::Request req;
    req.method = "POST";
    req.path = "/api/v1/generation/sessions/s3/messages/stream";
    req.set_header("Content-Type", "application/json");
    req.body = json{{"kind", "text"},
                    {"routeId", "fake.studio.text-stream"},
                    {"projectId", project_},
                    {"prompt", "a long story"}}
                   .dump();
    req.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
      std::lock_guard lock(mu);
      frames.append(data, size);
      // An event ends with a blank line, but a read may bring several events or part of one. From
      // "data: A\n\ndata: B" the loop takes A and leaves "data: B" in frames until its end
      // arrives.
      for (size_t end = frames.find("\n\n"); end != std::string::npos; end = frames.find("\n\n")) {
        const std::string frame = frames.substr(0, end);
        frames.erase(0, end + 2);
        const size_t at = frame.find("data: ");
        // Frames without data are passed over; for the others, at + 6 skips the six characters of
        // "data: ".
        if (at == std::string::npos) continue;
        const json event = json::parse(frame.substr(at + 6), nullptr, false);
        if (!event.is_object()) continue;
        if (event.value("type", "") == "start") task_id = event.value("taskId", "");
        if (event.value("type", "") == "delta") {
          received += event.value("delta", "");
          ++deltas;
        }
      }
      return true;
    };
    (void)client.send(req);
  });
  // Copies both under one lock, so the id and the text belong to the same moment.
  const auto snapshot = [&] {
    std::lock_guard lock(mu);
    return std::make_pair(task_id, received);
  };
  ASSERT_TRUE(pluvo::testsupport::Eventually(
      [&] {
        std::lock_guard lock(mu);
        // A hundred pieces give the server something worth saving while most of the 6000 words are
        // still to come.
        return deltas >= 100 && !task_id.empty();
      },
      60s))
      << child_->Stderr();
  // seen is fixed from here on while received keeps growing, so the stored text has a target it
  // can reach.
  const auto [id, seen] = snapshot();
  // id is a structured binding, so it is captured through an initializer. port is captured by
  // reference and follows a later restart.
  const auto stored = [&, id = id] {
    return Call(port, "GET", "/api/v1/generation/tasks/" + id).body["data"].value("text", "");
  };
  // Words keep arriving every 10 ms: only saves that do not wait for a pause get here.
  std::string saved;
  ASSERT_TRUE(pluvo::testsupport::Eventually(
      [&] {
        saved = stored();
        // Holds once the stored text has everything in seen; it may already be longer.
        return saved.starts_with(seen);
      },
      30s))
      << "saved " << saved.size() << " of the " << seen.size() << " bytes received";
  // Had all the words been saved already, the kill would interrupt nothing and the test would
  // prove nothing.
  ASSERT_LT(saved.size(), words.size()) << "the stream ended before the kill";

  // The server dies while the client is still connected, so a save prompted by the client leaving
  // cannot explain the text found afterwards.
  Kill();
  client.stop();
  reader.join();
  port = Start();
  ASSERT_GT(port, 0);
  // Read once the restarted server has settled the run the kill cut short.
  const json settled = TaskWhen(
      port, id, [](const json& t) { return t.contains("status") && t["status"] != "running"; });
  // A prefix is asked for, not equality: the server may have saved more between the last read and
  // the kill.
  const std::string kept = settled.value("text", "");
  EXPECT_TRUE(kept.starts_with(saved))
      << "kept " << kept.size() << " bytes; " << saved.size() << " were saved before the kill";
}

TEST_F(GenerationServeTest, ARunningTaskCompletesAfterACrashWithoutASecondSubmission) {
  int port = Start();
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(InstallFakeStudio(port));

  Answer queued = PostImage(port);
  ASSERT_EQ(queued.status, 200) << queued.body.dump() << child_->Stderr();
  const std::string id = queued.body["data"]["id"];
  // No release marker exists yet, so the task stays in running while the deletions are tried and
  // the server is killed.
  const json running = TaskWhen(port, id, [](const json& t) { return t["status"] == "running"; });
  ASSERT_EQ(Submissions(), 1u);
  Answer refused = Call(port, "DELETE", "/api/v1/generation/tasks/" + id);
  EXPECT_EQ(refused.status, 409) << refused.body.dump();
  EXPECT_EQ(refused.body["message"], "active generation task cannot be deleted");
  // Its conversation waits for the provider too: the caller's to retry, not a server fault.
  const std::string conversation = running.value("sessionId", "");
  ASSERT_FALSE(conversation.empty()) << running.dump().substr(0, 3000);
  Answer kept = Call(port, "DELETE", "/api/v1/generation/sessions/" + conversation);
  EXPECT_EQ(kept.status, 409) << kept.body.dump() << child_->Stderr();
  // The message tells the caller to wait for the remote task to end, or to verify an uncertain
  // submission, before deleting the record.
  EXPECT_EQ(kept.body["message"], "请先等待远端任务结束或核实不确定的提交，再删除记录");

  Kill();
  // Created while no server is running, so the first process cannot have completed the task: the
  // completion belongs to the restarted one.
  Touch("release");
  port = Start();
  ASSERT_GT(port, 0);
  json task = TaskWhen(port, id, [](const json& t) { return t["status"] == "completed"; });
  EXPECT_EQ(task["assets"].size(), 1u) << task.dump();
  // Still one line in a log that both processes share: the restarted server took up the submitted
  // task instead of submitting it again.
  EXPECT_EQ(Submissions(), 1u);
}

TEST_F(GenerationServeTest, ACrashInsideSubmitLeavesTheTaskUncertainAndRefusesARetry) {
  int port = Start();
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(InstallFakeStudio(port));
  Touch("release");
  // The release marker is already there, so this one alone holds the plug-in, inside its submit
  // call.
  Touch("stall-submit");

  // The message waits for the stalled submit; the crash ends it.
  std::thread poster([&] { PostImage(port); });
  // The log line shows that the plug-in has received the submission while it has not yet answered,
  // which is the moment the kill has to hit.
  ASSERT_TRUE(pluvo::testsupport::Eventually([&] { return Submissions() == 1; }, 30s))
      << child_->Stderr();
  Kill();
  // The kill breaks the connection, so PostImage returns without a response and the thread can be
  // joined.
  poster.join();
  // Without the stall, a wrongly repeated submission could run through, and the log would show it
  // as a second line.
  fs::remove(package_ / "stall-submit");

  port = Start();
  ASSERT_GT(port, 0);
  // The post was cut off before it returned an id, so the task is found through its project, where
  // it must be the only one.
  const json listed = Call(port, "GET", "/api/v1/generation/tasks?projectId=" + project_).body;
  ASSERT_EQ(listed["data"]["tasks"].size(), 1u) << listed.dump();
  const std::string id = listed["data"]["tasks"][0]["id"];
  json task = TaskWhen(port, id, [](const json& t) { return t["status"] == "failed"; });
  // The code keeps this apart from an ordinary failure: the provider may or may not have taken the
  // work.
  EXPECT_EQ(task["errorCode"], "plugin_submission_unknown") << task.dump();

  Answer retry = Call(port, "POST", "/api/v1/generation/tasks/" + id + "/retry");
  EXPECT_EQ(retry.status, 409) << retry.body.dump();
  // The message says that the original execution is not confirmed to have ended, and that an
  // uncertain submission needs confirmation that the remote side has finished.
  EXPECT_EQ(retry.body["message"], "原执行尚未确认结束，请继续查询；不确定提交需先确认远端已结束");
  // Neither the restart nor the refused retry reached the plug-in's submit call again.
  EXPECT_EQ(Submissions(), 1u);
}

}  // namespace
