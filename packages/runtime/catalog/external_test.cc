/*
 * Tests attaching a directory outside the workspace as a project, from the catalog entry down to
 * the record, the receipt and the later detach. A fixture opens a runtime in a temporary directory
 * and loads one entry, "x"; the source tree lies beside the workspace, so a listing of it taken
 * before and after shows whether the runtime wrote there. Catalog starts go through the project
 * operations and are waited for, while the refusal cases mostly call the attach function directly
 * and compare exact messages.
 */
#include "packages/runtime/catalog/external.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/runtime/catalog/removal.h"
#include "packages/runtime/handle/errors.h"

namespace pluvo::runtime::catalog {
namespace {

namespace fs = std::filesystem;

const Context kExternalCtx = Context::Background();

// The parent directories are created first because an ofstream does not create them.
void Put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Reads in binary so the bytes compare exactly; a file that cannot be opened gives an empty
// string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every path below dir with its content, so that a test sees any change.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // A directory is marked "/" in place of content, so even an empty directory added to the tree
    // changes the listing.
    out.push_back(e.path().string() + "=" + (e.is_regular_file() ? Slurp(e.path()) : "/"));
  }
  // Directory iteration has no fixed order, so two listings compare equal only once sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// The id has to be repeatable: a second start for the same entry and directory must arrive at the
// same project, while another directory, here one character longer, must get a project of its own.
TEST(ExternalCatalogProjectID, IsTheEntryAndTwelveHexDigitsOfTheDirectory) {
  const std::string id = ExternalCatalogProjectID("comfyui", "/Users/me/ComfyUI");
  EXPECT_TRUE(RE2::FullMatch(id, "external-comfyui-[0-9a-f]{12}")) << id;
  EXPECT_EQ(id, ExternalCatalogProjectID("comfyui", "/Users/me/ComfyUI"));
  EXPECT_NE(id, ExternalCatalogProjectID("comfyui", "/Users/me/ComfyUI2"));
}

class ExternalProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = handle::Runtime::Open({.workspace_dir = dir_.Join("rt")});
    PLUVO_ASSERT_OK(opened);
    rt_ = std::move(*opened);
    ops_ = std::make_unique<install::ProjectOperations>(*rt_);
    source_ = dir_.Join("mine/tool");
    Put(source_ + "/app.py", "print(1)\n");
    // The entry's repository, "/src/x", differs from the attached directory, so the test can tell
    // which of the two the project record takes. The "models" data directory is expected later
    // under the project's data_dir.
    Put(dir_.Join("catalog/x/project.json"),
        R"({"id":"x","runtimeProjectId":"x","name":"X","version":"1","repository":"/src/x",)"
        R"("environment":"native","kind":"stdio-tool","entryAction":"run",)"
        R"("dataDirectories":["models"]})");
    Put(dir_.Join("catalog/x/adapter.json"), R"({"actions":{"run":{"executable":"python3"}}})");
    Result<std::vector<Definition>> defs = LoadCatalog(dir_.Join("catalog"));
    PLUVO_ASSERT_OK(defs);
    catalog_.Replace(std::move(*defs));
  }
  void TearDown() override {
    // The operations were built on *rt_, so they go before the runtime closes.
    ops_.reset();
    PLUVO_EXPECT_OK(rt_->Close());
  }
  // Waits for a start to finish and reads its record again, since the one returned by the start
  // predates the work. A refused start fails the test and gives an empty record, whose state then
  // fails the caller's check for "succeeded".
  records::Installation Run(Result<records::Installation> started) {
    EXPECT_TRUE(started.ok()) << started.error().Message();
    if (!started.ok()) return {};
    PLUVO_EXPECT_OK(ops_->WaitInstallation(kExternalCtx, started->id));
    return ops_->GetInstallation(started->id).value();
  }

  testsupport::TempDir dir_;
  std::unique_ptr<handle::Runtime> rt_;
  std::unique_ptr<install::ProjectOperations> ops_;
  Catalog catalog_;
  std::string source_;
};

// Runs the whole life of one external project: a first start attaches, a second for the same
// directory updates, and a removal detaches. The source tree is compared only at the end, so it
// covers all three.
TEST_F(ExternalProjectTest, AttachesUpdatesAndDetachesWithoutTouchingTheSource) {
  const std::vector<std::string> before = Listing(dir_.Join("mine"));
  const records::Installation attached =
      Run(StartExternalCatalogInstallation(*rt_, *ops_, catalog_, "x", source_ + "/"));
  ASSERT_EQ(attached.state, "succeeded") << attached.error;
  EXPECT_EQ(attached.kind, "attach");
  const std::string id = ExternalCatalogProjectID("x", source_);
  EXPECT_EQ(attached.project_id, id);
  bool prepared = false;
  for (const records::InstallationProgress& p : attached.history) {
    // An attached project goes through neither tool detection nor install commands, so no progress
    // entry may carry these phases.
    EXPECT_NE(p.phase, "detecting");
    EXPECT_NE(p.phase, "commands");
    prepared = prepared || p.message == "外部项目已准备完成";
  }
  EXPECT_TRUE(prepared);
  ASSERT_TRUE(attached.project.has_value());
  EXPECT_EQ(attached.project->source_kind, "external");
  EXPECT_EQ(attached.project->source_dir, source_);
  // The record names the attached directory as its repository, not the entry's "/src/x".
  EXPECT_EQ(attached.project->repository, source_);
  EXPECT_EQ(attached.project->revision, "external");
  EXPECT_EQ(attached.project->ecosystem, "external");
  EXPECT_TRUE(fs::is_directory(attached.project->data_dir + "/models"));
  const std::string receipt = Slurp(attached.project->root_dir + "/receipt.json");
  // The whole receipt is matched, with its keys in alphabetical order and a newline at the end.
  // Only the time is left open, apart from its closing Z. The paths are quoted because characters
  // such as a dot would otherwise act as pattern syntax.
  EXPECT_TRUE(RE2::FullMatch(receipt, "\\{\n  \"attachedAt\": \"[^\"]+Z\",\n  \"dataDir\": \"" +
                                          RE2::QuoteMeta(attached.project->data_dir) +
                                          "\",\n  \"id\": \"" + id + "\",\n  \"sourceDir\": \"" +
                                          RE2::QuoteMeta(source_) +
                                          "\",\n  \"sourceKind\": \"external\"\n\\}\n"))
      << receipt;

  const records::Installation updated =
      Run(StartExternalCatalogInstallation(*rt_, *ops_, catalog_, "x", source_));
  ASSERT_EQ(updated.state, "succeeded") << updated.error;
  EXPECT_EQ(updated.kind, "update");

  const records::Installation detached =
      Run(StartProjectRemoval(*rt_, *ops_, catalog_, id, {.delete_data = true}));
  ASSERT_EQ(detached.state, "succeeded") << detached.error;
  EXPECT_EQ(detached.kind, "detach");
  EXPECT_EQ(detached.progress.message, "解除关联完成");
  EXPECT_EQ(Listing(dir_.Join("mine")), before);
}

TEST_F(ExternalProjectTest, RefusesSourcesThatAreNotPlainOutsideDirectories) {
  Put(dir_.Join("mine/file.txt"), "x");
  // A real directory, but inside the runtime's own cache.
  const std::string cached = rt_->workspace().cache() + "/mine";
  fs::create_directories(cached);
  // The link itself lies outside the workspace and its target inside, so a check of the path as
  // written would accept it.
  fs::create_directory_symlink(rt_->workspace().root() + "/data", dir_.Join("mine/link"));
  struct Case {
    std::string dir;
    std::string want;
  };
  const Case cases[] = {
      {"mine/tool", "source directory: path must be absolute"},
      {dir_.Join("mine/file.txt"),
       "source directory: \"" + dir_.Join("mine/file.txt") + "\" is not a directory"},
      {cached, "external source directory must be outside Runtime-owned directories"},
      {dir_.Join("mine/link"),
       "external source directory must be outside Runtime-owned directories"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Result<records::Project> got = AttachExternalProject(
        *rt_, kExternalCtx, {.id = "p", .source_dir = c.dir, .environment = "native"});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // The catalog start refuses a bad path before it returns, so no operation is listed and no
  // project directory is left behind.
  Result<records::Installation> started =
      StartExternalCatalogInstallation(*rt_, *ops_, catalog_, "x", "mine/tool");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().Message(), "source directory: path must be absolute");
  EXPECT_TRUE(ops_->ListInstallations().empty());
  EXPECT_TRUE(fs::is_empty(rt_->workspace().projects()));
}

TEST_F(ExternalProjectTest, ARecordedProjectIsReplacedOnlyFromItsOwnDirectory) {
  PLUVO_ASSERT_OK(AttachExternalProject(*rt_, kExternalCtx, {.id = "p", .source_dir = source_}));
  const std::string other = dir_.Join("mine/other");
  fs::create_directories(other);
  struct Case {
    ExternalProjectRequest request;
    std::string want;
  };
  // The first case names the right directory but does not ask for replacement; the second asks for
  // it but names another directory. Both are needed to replace a project.
  const Case cases[] = {
      {{.id = "p", .source_dir = source_}, R"(project "p": already exists)"},
      {{.id = "p", .source_dir = other, .replace_existing = true},
       R"(project "p" does not reference the selected external source: already exists)"},
  };
  for (const Case& c : cases) {
    Result<records::Project> got = AttachExternalProject(*rt_, kExternalCtx, c.request);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
    // The second message adds text around the cause, yet callers can still recognise the error by
    // its kind.
    EXPECT_TRUE(Is(got.error(), handle::ErrAlreadyExists()));
  }
  Result<records::Project> kept = records::GetProject(*rt_, kExternalCtx, "p");
  PLUVO_ASSERT_OK(kept);
  // The refused attempts must leave the first record as it was.
  EXPECT_EQ(kept->source_dir, source_);
  PLUVO_EXPECT_OK(AttachExternalProject(
      *rt_, kExternalCtx, {.id = "p", .source_dir = source_, .replace_existing = true}));
}

}  // namespace
}  // namespace pluvo::runtime::catalog
