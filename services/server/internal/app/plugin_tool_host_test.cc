// The file catalog's answers to the asset requests of plug-in calls, over a real older
// project catalog: what may be staged, how the copy is bounded and created, and that
// nothing is imported.
#include "services/server/internal/app/plugin_tool_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/sys_error.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/assetcatalog/legacy/legacy_catalog_fixture.h"

namespace pluvo::app {
namespace {

namespace fs = std::filesystem;
namespace legacy = service::assetcatalog::legacy;

// The arguments are pasted into the JSON unescaped, so an id or path must not contain a quote or
// backslash. sizeBytes is fixed at 3, the length of the "png" text SetUp writes, and contentHash
// is filler not computed from the file.
std::string LocalRecord(const std::string& id, const std::string& path, const std::string& kind,
                        const std::string& status) {
  return R"({"schemaVersion":1,"revision":1,"id":")" + id +
         R"(","scope":{"kind":"project","id":"p1"},"storageKind":"local",)"
         R"("location":{"root":"library","path":")" +
         path + R"("},"kind":")" + kind +
         R"(","filename":"a.png","mimeType":"image/png",)"
         R"("sizeBytes":3,"contentHash":")" +
         std::string(64, 'a') + R"(","status":")" + status + R"("})";
}

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty checks existence as well.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// SetUp lays out one plain file, one directory and one symbolic link, with records that all claim
// to be 3-byte images. A test can then tell a refusal based on the record from one based on what
// is on disk.
class PluginAssetHostTest : public legacy::testing::LegacyCatalogFixture {
 protected:
  void SetUp() override {
    LegacyCatalogFixture::SetUp();
    // Creating the nested directory also creates library/images, which the file and the link below
    // need.
    fs::create_directories(ProjectDir() + "/library/images/folder.png");
    std::ofstream(ProjectDir() + "/library/images/a.png") << "png";
    std::ofstream(dir_.Join("outside.png")) << "secret";
    fs::create_symlink(dir_.Join("outside.png"), ProjectDir() + "/library/images/link.png");
    // Records a and old share one file and differ in status alone, so a refusal of old can come
    // from nothing but "trashed". All are written before Open, so it does not matter whether the
    // catalog reads them then or later.
    WriteFile("assets/records/a.json", LocalRecord("a", "images/a.png", "image", "ready"));
    WriteFile("assets/records/link.json", LocalRecord("link", "images/link.png", "image", "ready"));
    WriteFile("assets/records/dir.json", LocalRecord("dir", "images/folder.png", "image", "ready"));
    WriteFile("assets/records/old.json", LocalRecord("old", "images/a.png", "image", "trashed"));
    Result<std::shared_ptr<legacy::Service>> opened = legacy::Service::Open(
        ctx_, ProjectDir(), Scope(), std::make_shared<legacy::testing::FakeProjection>());
    PLUVO_ASSERT_OK(opened.error());
    catalog_ = *opened;
    fs::create_directories(dir_.Join("call"));
  }
  void TearDown() override { catalog_->Close().Ignore(); }

  // The resolver captures the fixture, so the host must not outlive the test. It notes each
  // project id it is asked for, which shows what scope the host resolved.
  PluginAssetHost Host() {
    return PluginAssetHost(
        [this](const Context&,
               std::string_view project) -> Result<std::shared_ptr<legacy::Service>> {
          asked_.emplace_back(project);
          if (project == "p1") return catalog_;
          // No catalog is a successful null pointer, not an error; the host turns it into "catalog
          // record not found".
          return std::shared_ptr<legacy::Service>();
        });
  }

  Context ctx_;
  std::shared_ptr<legacy::Service> catalog_;
  std::vector<std::string> asked_;
};

TEST_F(PluginAssetHostTest, StagesAReadyFileIntoANewPrivateFile) {
  PluginAssetHost host = Host();
  const std::string target = dir_.Join("call/a.png");
  // The limit equals the file size, 3 bytes, so the bound is inclusive.
  PLUVO_ASSERT_OK(host.Stage(ctx_, "p1", "project", "a", "image", target, 3));
  EXPECT_EQ(Read(target), "png");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type bits, leaving owner read and write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // An existing destination is refused and left as it was.
  std::ofstream(dir_.Join("call/taken.png")) << "mine";
  Error taken = host.Stage(ctx_, "p1", "project", "a", "image", dir_.Join("call/taken.png"), 3);
  EXPECT_TRUE(IsExist(taken)) << taken.Message();
  EXPECT_EQ(Read(dir_.Join("call/taken.png")), "mine");
}

TEST_F(PluginAssetHostTest, RefusesWhatIsNotAReadyFileWithinTheLimit) {
  PluginAssetHost host = Host();
  struct Case {
    const char* name;
    std::string id;
    std::string kind;
    int64_t limit;
    std::string error;
  };
  // The first case has 3 bytes against a limit of 2. The directory's record claims 3 bytes under a
  // limit of 100, so its refusal must come from looking at the disk.
  const std::vector<Case> cases = {
      {"one byte over", "a", "image", 2, "asset exceeds size limit"},
      {"a directory", "dir", "image", 100, "asset exceeds size limit"},
      {"another kind", "a", "video", 100, "asset must be a ready local file of the requested kind"},
      {"trashed", "old", "image", 100, "asset must be a ready local file of the requested kind"},
      {"unknown", "nope", "image", 100, "catalog record not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Id and limit make the names distinct, such as a-2 and a-100, so one case cannot leave a file
    // that another finds.
    const std::string target = dir_.Join("call/" + c.id + "-" + std::to_string(c.limit));
    EXPECT_EQ(host.Stage(ctx_, "p1", "project", c.id, c.kind, target, c.limit).Message(), c.error);
    EXPECT_FALSE(fs::exists(target));
  }
  // A file replaced by a link is never followed out of the project.
  const std::string target = dir_.Join("call/link.png");
  EXPECT_TRUE(host.Stage(ctx_, "p1", "project", "link", "image", target, 100));
  EXPECT_FALSE(fs::exists(target));

  // The same request succeeds in the first test, so the cancelled context is the one reason for
  // failure here.
  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(host.Stage(ended, "p1", "project", "a", "image", dir_.Join("call/late.png"), 3));
}

TEST_F(PluginAssetHostTest, ScopesAndImports) {
  PluginAssetHost host = Host();
  // An empty project id is refused before the resolver is called, as the empty asked_ shows.
  EXPECT_EQ(host.Stage(ctx_, "", "project", "a", "image", dir_.Join("call/x"), 3).Message(),
            "project asset scope is unavailable");
  EXPECT_TRUE(asked_.empty());
  // The workspace scope ignores the project: the workspace has no catalog here.
  EXPECT_EQ(host.Stage(ctx_, "p1", "global", "a", "image", dir_.Join("call/x"), 3).Message(),
            "catalog record not found");
  // One entry in total: the global request asked for "" even though "p1" was passed.
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0], "");

  // The source path is never created, so the refusal does not depend on reading it. For p2, which
  // has no catalog, the lookup error comes back instead, so the catalog is resolved before the
  // import is refused.
  Result<std::string> imported = host.Import(
      ctx_, "p1", dir_.Join("call"), dir_.Join("call/exports/a.png"), "src", "a.png", "op-1", 3);
  ASSERT_FALSE(imported.ok());
  EXPECT_TRUE(Is(imported.error(), domain::ErrAssetLibraryReadOnly));
  EXPECT_EQ(host.Import(ctx_, "p2", "", "", "", "", "", 3).error().Message(),
            "catalog record not found");
}

}  // namespace
}  // namespace pluvo::app
