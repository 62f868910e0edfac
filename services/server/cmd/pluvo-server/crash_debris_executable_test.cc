// What SIGKILLs leave behind, seen after the next start of the real executable: library
// objects without their row, cover scratch directories of the metadata queue, project
// directories that no creation finished, and the temporary files of writes that were cut
// short before their rename.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/cmd/pluvo-server/testing/serve_child.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::Clock;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::ServeTest;
using namespace std::chrono_literals;

std::string ClipBytes(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buffer[1 << 16];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
  std::fclose(f);
  return out;
}

// Waits until no process names path in its command line: the media tools a killed server
// started outlive it (they are in their own process group), and what they still write
// after the next start is, by the sweep's rule, work in flight that the start leaves alone.
bool AwaitNoProcessNaming(const std::string& path, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    bool found = false;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename().string();
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = ClipBytes(e.path().string() + "/cmdline");
      if (cmdline.find(path) != std::string::npos) {
        found = true;
        break;
      }
    }
    if (!found) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class CrashDebrisServeTest : public ServeTest {
 protected:
  std::string Tmp() const { return dir_ + "/tmp"; }
  std::unique_ptr<Child> Start() {
    auto child = std::make_unique<Child>(std::vector<std::string>{"--workspace", Workspace()},
                                         Env({"TMPDIR=" + Tmp()}));
    port_ = BannerPort(*child);
    return child;
  }
  int Upload(const std::string& project, const std::string& operation, const std::string& name,
             const std::string& bytes, const std::string& type) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(20, 0);
    httplib::MultipartFormDataItems form = {{"operationId", operation, "", ""},
                                            {"file", bytes, name, type}};
    httplib::Result res = client.Post(
        "/api/v1/asset-catalog/imports" + (project.empty() ? "" : "?projectId=" + project), form);
    return res ? res->status : 0;
  }
  std::string NewProject(const std::string& name) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(10, 0);
    httplib::Result res =
        client.Post("/api/v1/projects", json{{"name", name}}.dump(), "application/json");
    if (!res || res->status != 200) return "";
    return json::parse(res->body, nullptr, false)["data"].value("id", "");
  }
  int port_ = 0;
};

// Fifteen kills while videos and large files are uploaded into the library and into
// projects, and projects are created; after one more start nothing of theirs is left that
// no row or finished creation accounts for.
TEST_F(CrashDebrisServeTest, KillsDuringUploadsLeaveNoDebrisAfterARestart) {
  constexpr int kKills = 15;
  fs::create_directories(Tmp());
  const std::string clip_path = dir_ + "/clip.mp4";
  const std::string cmd =
      "ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=1:size=320x240:rate=25 "
      "-pix_fmt yuv420p '" +
      clip_path + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string clip = ClipBytes(clip_path);
  ASSERT_FALSE(clip.empty());
  // Large enough that storing it takes a while, so that kills land while it is stored.
  const std::string large(12 << 20, 'x');
  std::string swept_log;

  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::unique_ptr<Child> child = Start();
    ASSERT_GT(port_, 0);
    swept_log += child->Stderr();
    const std::string project = NewProject("round " + std::to_string(round));
    ASSERT_FALSE(project.empty()) << child->Stderr();
    std::atomic<bool> stop{false};
    std::atomic<int> uploads{0};
    std::vector<std::thread> clients;
    for (int w = 0; w < 3; ++w) {
      clients.emplace_back([&, w] {
        for (int i = 0; !stop; ++i) {
          const std::string op =
              "r" + std::to_string(round) + "-w" + std::to_string(w) + "-" + std::to_string(i);
          const bool video = (i + w) % 2 == 0;
          const int status =
              Upload(w == 0 ? "" : project, op, video ? "clip.mp4" : "large.bin",
                     video ? clip : large, video ? "video/mp4" : "application/octet-stream");
          if (status == 200) ++uploads;
        }
      });
    }
    clients.emplace_back([&] {
      for (int i = 0; !stop; ++i) {
        (void)NewProject("burst " + std::to_string(round) + "-" + std::to_string(i));
      }
    });
    // Kill once the uploads are well under way, at a point that differs from round to round.
    const int want = 3 + round % 4;
    const auto deadline = Clock::now() + 20s;
    while (uploads < want && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    child->Signal(SIGKILL);
    child->Wait(5s);
    stop = true;
    for (std::thread& t : clients) t.join();
    ASSERT_GE(uploads.load(), want) << child->Stderr();
  }
  ASSERT_TRUE(AwaitNoProcessNaming(Workspace(), 30s)) << "a media tool of a killed server runs on";

  std::unique_ptr<Child> child = Start();
  ASSERT_GT(port_, 0);
  EXPECT_EQ(ExitCodeAfterSignal(*child, SIGINT, 20s), 0) << child->Stderr();
  swept_log += child->Stderr();
  // How often a start found something to clear up, to show the kills hit where it matters.
  RecordProperty("unpublished upload objects removed",
                 Occurrences(swept_log, "unpublished upload object removed"));
  RecordProperty("cover scratch directories removed",
                 Occurrences(swept_log, "cover scratch directories removed"));

  std::set<std::string> rows;
  {
    auto db = pluvo::repository::OpenSQLite(pluvo::Context::Background(),
                                            Workspace() + "/.quorvel-pluvo/db/app.db");
    PLUVO_ASSERT_OK(db);
    auto ids =
        (*db)->Select<std::string>(pluvo::Context::Background(), "SELECT id FROM library_assets");
    PLUVO_ASSERT_OK(ids);
    rows.insert(ids->begin(), ids->end());
  }
  ASSERT_FALSE(rows.empty());
  int objects = 0;
  for (const fs::directory_entry& shard : fs::directory_iterator(Workspace() + "/library")) {
    if (!shard.is_directory() || shard.path().filename().string().size() != 2) continue;
    for (const fs::directory_entry& asset : fs::directory_iterator(shard.path())) {
      ++objects;
      EXPECT_TRUE(rows.count(asset.path().filename().string())) << asset.path() << " has no row";
    }
  }
  EXPECT_GT(objects, 0);
  for (const std::string& root : {Tmp(), Workspace()}) {
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
      EXPECT_NE(e.path().filename().string().rfind("pluvo-cover-", 0), 0u) << e.path();
    }
  }
  for (const fs::directory_entry& e : fs::directory_iterator(Workspace() + "/projects")) {
    EXPECT_FALSE(e.is_directory() && fs::is_empty(e.path())) << e.path() << " is empty";
    EXPECT_NE(e.path().filename().string().rfind(".quorvel-project-", 0), 0u) << e.path();
  }
}

void Plant(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  // Written well before the start that is to find it.
  const time_t hour_ago = ::time(nullptr) - 3600;
  struct utimbuf times {
    hour_ago, hour_ago
  };
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

// A directory a writer builds whole and renames into place, cut short: one partial file in it.
void PlantDir(const std::string& dir) {
  ASSERT_NO_FATAL_FAILURE(Plant(dir + "/part", "partial"));
  const time_t hour_ago = ::time(nullptr) - 3600;
  struct utimbuf times {
    hour_ago, hour_ago
  };
  ASSERT_EQ(::utime(dir.c_str(), &times), 0) << dir;
}

// Each writer's temporary file as a kill between its creation and its rename leaves it,
// beside the real files of the same directory and user files whose names only look alike:
// one start removes the first and keeps the others.
TEST_F(CrashDebrisServeTest, AStartRemovesTheTemporaryFilesOfInterruptedWrites) {
  {
    // A first start lays out the workspace, the library's layout and the secret key.
    std::unique_ptr<Child> child = Start();
    ASSERT_GT(port_, 0);
    ASSERT_EQ(ExitCodeAfterSignal(*child, SIGINT, 20s), 0) << child->Stderr();
  }
  const std::string meta = Workspace() + "/.quorvel-pluvo";
  const std::string debug = meta + "/logs/diagnostics/agent-debug/v1";
  const std::string run = debug + "/runs/" + std::string(64, 'a');
  const std::string keys = dir_ + "/config/quorvel-pluvo";
  const std::string pi_home = meta + "/runtime/agents/pi";
  const std::string runtime = Workspace() + "/.quorvel-runtime";
  const std::string engine = runtime + "/engines/git/2.47.1/linux/x64";
  const std::string plugins = meta + "/model-plugins";
  const std::string global_session = meta + "/agent-sessions/_global/s1";
  const std::string account_session =
      meta + "/accounts/" + std::string(64, 'c') + "/agent-sessions/s2";
  const std::string project_meta = Workspace() + "/projects/p1/.quorvel-pluvo";
  const std::string thumbnails = meta + "/cache/image-thumbnails/ab";
  ASSERT_TRUE(fs::exists(meta + "/library-layout.json"));
  ASSERT_TRUE(fs::exists(keys + "/secrets.key"));
  const std::string hex = "0123456789abcdef";
  const std::vector<std::string> debris = {
      run + "/.retries-" + hex + ".tmp",   // the engine's retries.json of a run
      run + "/.diagnostic-" + hex,         // the store's manifest of a run
      run + "/bodies/.diagnostic-" + hex,  // a captured body
      debug + "/.diagnostic-" + hex,       // the capture settings
      meta + "/.write-" + hex + ".tmp",    // the library's layout
      keys + "/.secrets-" + hex + ".tmp",  // the secret key
      pi_home + "/.settings-aZ09xY.json",  // pi's settings, rewritten as a pi starts
      pi_home + "/.quorvel-write-aZ09xY",  // the MCP configuration
      pi_home + "/model-snapshots/.quorvel-write-aZ09xY",
      runtime + "/.atomic-" + hex,                          // the runtime directory's own files
      runtime + "/state/operations/.atomic-" + hex,         // an operation's record
      runtime + "/.quorvel-write-aZ09xY",                   // the directory's owner record
      runtime + "/projects/x/runs/r1/logs/.atomic-" + hex,  // a project run's log
      runtime + "/projects/x/services/web/.atomic-" + hex,  // a service's launch file
      engine + "/.receipt-aZ09xY",                          // an engine's receipt
      engine + "/.download-aZ09xY",                         // its download
      plugins + "/.state/.quorvel-write-" + hex,            // a plug-in's record
      plugins + "/.queued-import-" + hex + hex + ".zip",
      meta + "/db/packs/.quorvel-write-aZ09xY",  // a stored pack file
      meta + "/db/app.db.migrations/upgrade-" + hex + "/.quorvel-write-aZ09xY",  // its journal
      global_session + "/pi-migrations/.preparing-aZ09xY",  // a session's pi preparation
      account_session + "/pi/.settings-aZ09xY.json",        // an account run's pi settings
      account_session + "/weave-v1/e1/.history-" + hex,     // a history snapshot
      thumbnails + "/.thumbnail-aZ09xY.jpg",                // an image's thumbnail
      thumbnails + "/.palette-aZ09xY.json",                 // and its palette
      meta + "/cache/media-posters/.poster-aZ09xY.jpg",     // a video's poster
      project_meta + "/cache/media-posters/.poster-aZ09xY.jpg",
      meta + "/cache/episode-previews/" + std::string(64, 'e') + ".aZ09xY",  // a preview
  };
  const std::vector<std::string> debris_dirs = {
      plugins + "/.install-" + hex,                                    // a plug-in's extraction
      meta + "/generation-artifacts/.incoming-" + hex,                 // a generated artifact
      project_meta + "/agent-sessions/s3/attachments/.upload-" + hex,  // an attachment
  };
  const std::vector<std::string> kept = {
      run + "/manifest.json",
      run + "/.retries-notes.tmp",
      run + "/.retries-" + hex + ".tmp.bak",
      run + "/bodies/product.json",
      debug + "/.diagnostic-" + hex.substr(1),
      meta + "/.write-" + std::string(16, 'X') + ".tmp",
      keys + "/.secrets-" + hex + ".tmp.keep",
      pi_home + "/.settings-notes.json",
      runtime + "/.atomic-notes",
      runtime + "/engines/.receipt-aZ09xY",  // no engine's directory
      plugins + "/.queued-import-" + hex + ".zip",
      thumbnails + "/.thumbnail-notes.jpg",
      meta + "/cache/media-posters/.poster-aZ09xY.png",
      account_session + "/weave-v1/e1/" + hex + ".json",
      meta + "/cache/episode-previews/" + std::string(64, 'e') + ".mp4",
  };
  for (const std::string& path : debris) ASSERT_NO_FATAL_FAILURE(Plant(path, "{\"partial\":"));
  for (const std::string& path : kept) ASSERT_NO_FATAL_FAILURE(Plant(path, "{}"));
  for (const std::string& dir : debris_dirs) ASSERT_NO_FATAL_FAILURE(PlantDir(dir));
  // A link of a writer's temporary name is never followed or removed.
  const std::string link = run + "/.retries-" + std::string(16, 'f') + ".tmp";
  fs::create_symlink(run + "/manifest.json", link);
  // The legacy skills' copy, a whole directory cut short.
  const std::string copy = pi_home + "/.skills-migration-Qw3rTy";
  ASSERT_NO_FATAL_FAILURE(Plant(copy + "/imported-legacy/draft/SKILL.md", "---\nname: dr"));
  const time_t hour_ago = ::time(nullptr) - 3600;
  struct utimbuf old_times {
    hour_ago, hour_ago
  };
  ASSERT_EQ(::utime(copy.c_str(), &old_times), 0);

  std::unique_ptr<Child> child = Start();
  ASSERT_GT(port_, 0);
  // The sweeps run before the server serves: its banner is what they precede.
  for (const std::string& path : debris) EXPECT_FALSE(fs::exists(path)) << path;
  for (const std::string& dir : debris_dirs) EXPECT_FALSE(fs::exists(dir)) << dir;
  for (const std::string& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(meta + "/library-layout.json"));
  EXPECT_TRUE(fs::exists(keys + "/secrets.key"));
  EXPECT_EQ(ExitCodeAfterSignal(*child, SIGINT, 20s), 0) << child->Stderr();
}

}  // namespace
