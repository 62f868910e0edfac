// A workspace on a small file system of its own that fills up, through the real executable:
// every kind of write answers 507 with the one disk-full text while the disk is full, what
// was refused is nowhere to be seen, and every write works again once space is freed.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "services/server/cmd/pluvo-server/testing/serve_child.h"
#include "services/server/cmd/pluvo-server/testing/small_disk.h"

namespace pluvo::cmd::disk_full {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Child;
using testing::ExitCodeAfterSignal;
using namespace std::chrono_literals;

constexpr char kDiskFull[] =
    "服务器磁盘已满，请释放空间后重试 / The server's disk is full; free some space and try again";

struct Answer {
  int status = 0;
  json body;
};

// A PNG signature and size bytes after it, different for each seed.
std::string PNGBytes(size_t size, int seed) {
  std::string data("\x89PNG\r\n\x1A\n", 8);
  for (size_t i = data.size(); i < size; ++i) data.push_back(static_cast<char>((i + seed) % 251));
  return data;
}

class DiskFullJourney : public testing::ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    disk_ = dir_ + "/disk";
    small_ = std::make_unique<testing::SmallDisk>(disk_, "48m");
    if (!small_->Mounted()) GTEST_SKIP() << small_->Why();
  }

  std::string DiskWorkspace() const { return disk_ + "/ws"; }

  Answer Call(const std::string& method, const std::string& path, const json& body = nullptr) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    const std::string text = body.is_null() ? "" : body.dump();
    httplib::Result res = method == "GET"     ? client.Get(path)
                          : method == "PATCH" ? client.Patch(path, text, "application/json")
                          : method == "PUT"   ? client.Put(path, text, "application/json")
                                              : client.Post(path, text, "application/json");
    if (!res) return {};
    return {res->status, json::parse(res->body, nullptr, false)};
  }
  Answer Upload(const std::string& path, const httplib::MultipartFormDataItems& form) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    httplib::Result res = client.Post(path, form);
    if (!res) return {};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  void FillDisk() { small_->Fill(); }
  void FreeDisk() { small_->Free(); }

  std::string disk_;
  std::unique_ptr<testing::SmallDisk> small_;
  int port_ = 0;
};

TEST_F(DiskFullJourney, EveryWriteAnswersTheDiskIsFullAndWorksAgainOnceSpaceIsFreed) {
  Child serve({"--workspace", DiskWorkspace()}, Env());
  port_ = BannerPort(serve);
  ASSERT_GT(port_, 0);
  Answer project = Call("POST", "/api/v1/projects", {{"name", "夜市"}});
  ASSERT_EQ(project.status, 200) << project.body.dump() << serve.Stderr();
  const std::string p = project.body["data"].value("id", "");
  const std::string documents = "/api/v1/projects/" + p + "/workspace/documents";
  Answer first = Call("POST", documents,
                      {{"title", "开场"}, {"content", "# 开场\n"}, {"category", "storyboard"}});
  ASSERT_EQ(first.status, 200) << first.body.dump();
  const std::string doc = documents + "/" + first.body["data"]["document"].value("id", "");

  // Each kind of write, large enough that it needs room the full disk no longer has; round
  // numbers each write something new.
  const std::string text(256 << 10, 'x');
  struct Write {
    const char* name;
    std::function<Answer(int round)> run;
  };
  const std::vector<Write> writes = {
      {"a project",
       [&](int round) {
         return Call("POST", "/api/v1/projects", {{"name", "项目" + std::to_string(round)}});
       }},
      {"a document",
       [&](int round) {
         return Call("POST", documents,
                     {{"title", "第" + std::to_string(round) + "集"},
                      {"content", "# 新\n\n" + text},
                      {"category", "storyboard"}});
       }},
      {"a document's change",
       [&](int round) {
         // Refused while full, so still at its first version when freed.
         return Call(
             "PATCH", doc,
             {{"content", "# 开场\n\n" + std::to_string(round) + text}, {"expectedVersion", 1}});
       }},
      {"a pack",
       [&](int round) {
         return Call("POST", "/api/v1/packs",
                     {{"id", "pack" + std::to_string(round)},
                      {"name", "Pack"},
                      {"description", text.substr(0, 8 << 10)}});
       }},
      {"a media upload",
       [&](int round) {
         return Upload("/api/v1/projects/" + p + "/media-assets",
                       {{"file", PNGBytes(1 << 20, round), "frame.png", "image/png"}});
       }},
      {"a library import",
       [&](int round) {
         return Upload("/api/v1/asset-catalog/imports?projectId=" + p,
                       {{"operationId", "import-" + std::to_string(round), "", ""},
                        {"file", PNGBytes(1 << 20, 1000 + round), "still.png", "image/png"}});
       }},
  };

  // Every path below the workspace but the server's own logs: a refused write leaves none
  // behind.
  const auto paths = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(DiskWorkspace())) {
      const std::string path = entry.path().string();
      if (path.find("/.quorvel-pluvo/logs") == std::string::npos) out.push_back(path);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> before = paths();
  ASSERT_NO_FATAL_FAILURE(FillDisk());
  for (const Write& write : writes) {
    SCOPED_TRACE(std::string("full: ") + write.name);
    const Answer refused = write.run(1);
    EXPECT_EQ(refused.status, 507) << refused.body.dump().substr(0, 500);
    EXPECT_EQ(refused.body.value("message", ""), kDiskFull) << refused.body.dump().substr(0, 500);
  }
  // What was refused is nowhere: the project list and the document are as they were.
  const Answer listed = Call("GET", "/api/v1/projects");
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  EXPECT_EQ(listed.body.dump().find("项目1"), std::string::npos) << listed.body.dump();
  const Answer kept = Call("GET", doc);
  ASSERT_EQ(kept.status, 200) << kept.body.dump().substr(0, 300);
  EXPECT_EQ(kept.body["data"].value("version", 0), 1) << kept.body.dump().substr(0, 300);
  EXPECT_LT(kept.body.dump().size(), size_t{64} << 10) << "the refused change was stored";

  EXPECT_EQ(paths(), before) << "a refused write left a file or directory behind";
  // Said once, however many writes found the disk full.
  const std::string log = serve.Stderr();
  size_t said = 0;
  for (size_t at = log.find("disk full"); at != std::string::npos;
       at = log.find("disk full", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << log;

  FreeDisk();
  for (const Write& write : writes) {
    SCOPED_TRACE(std::string("freed: ") + write.name);
    const Answer done = write.run(2);
    EXPECT_EQ(done.status, 200) << done.body.dump().substr(0, 500) << serve.Stderr();
  }
  const Answer after = Call("GET", "/api/v1/projects");
  EXPECT_NE(after.body.dump().find("项目2"), std::string::npos) << after.body.dump();
  EXPECT_EQ(ExitCodeAfterSignal(serve, SIGINT, 20s), 0) << serve.Stderr();
}

}  // namespace
}  // namespace pluvo::cmd::disk_full
