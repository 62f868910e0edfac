/*
 * Tests publishing from a call's temporary directory into the work directory, mostly through the
 * call's host as plug-in code would do it. The fixture opens a session, begins a call and asks the
 * context operation where its temporary directory is; each test then builds a source tree there
 * and publishes it. Besides the copied contents and modes, the tests check that a refused or ended
 * publish leaves no target and writes nothing through planted links.
 */
#include "services/server/internal/service/plugintoolhost/publish.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/plugintoolhost/host_test_support.h"

namespace pluvo::service::plugintoolhost {
namespace {

namespace fs = std::filesystem;
using modelplugins::pluginapi::ToolCallHost;
using testing_support::ErrorText;
using testing_support::HostCall;
using testing_support::ReadTestFile;
using testing_support::WriteTestFile;

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Publishing runs no media program, so the session gets no resolver.
    Result<std::shared_ptr<Session>> opened = Session::Open(work_.path(), nullptr);
    PLUVO_ASSERT_OK(opened);
    session_ = *opened;
    Result<ToolCallHost> call = session_->BeginToolCall(Context(), "p");
    PLUVO_ASSERT_OK(call);
    call_ = *call;
    Result<json::Raw> context = HostCall(*call_.host, "workspace-files@1/context", "");
    PLUVO_ASSERT_OK(context);
    // The tests write their sources here directly, while Publish names them relative to this
    // directory.
    temp_ = nlohmann::json::parse(context->text())["temporary"];
  }
  void TearDown() override {
    call_.release();
    PLUVO_EXPECT_OK(session_->Close());
  }

  Result<json::Raw> Publish(const std::string& source, const std::string& parent) {
    return HostCall(*call_.host, "workspace-files@1/publish",
                    nlohmann::json{{"source", source}, {"parent", parent}}.dump());
  }

  testing_support::ScopedTmpdir tmp_;
  testsupport::TempDir work_{"plugintoolhost-publish"};
  std::shared_ptr<Session> session_;
  ToolCallHost call_;
  std::string temp_;
};

TEST_F(PublishTest, CopiesTheTreeAsANewPrivateDirectory) {
  WriteTestFile(temp_ + "/out/render/frame-1.png", "one");
  WriteTestFile(temp_ + "/out/notes.txt", "notes");
  // An empty directory has no file that would bring it along, so it must be copied in its own
  // right.
  fs::create_directories(temp_ + "/out/empty");

  Result<json::Raw> reply = Publish("out", "results/today");
  PLUVO_ASSERT_OK(reply);
  const std::string target = work_.Join("results/today/out");
  EXPECT_EQ(nlohmann::json::parse(reply->text())["path"], target);
  EXPECT_EQ(ReadTestFile(target + "/render/frame-1.png"), "one");
  EXPECT_EQ(ReadTestFile(target + "/notes.txt"), "notes");
  EXPECT_TRUE(fs::is_directory(target + "/empty"));
  // The parent created on the way, the target and a nested directory must all be open to the owner
  // alone.
  for (const std::string& dir : {work_.Join("results"), target, target + "/render"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_EQ(fs::status(target + "/notes.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A second publish into the same place is refused and leaves the first copy alone.
  WriteTestFile(temp_ + "/out/notes.txt", "changed");
  EXPECT_EQ(ErrorText(Publish("out", "results/today")),
            "output directory already exists or is unavailable");
  EXPECT_EQ(ReadTestFile(target + "/notes.txt"), "notes");
}

TEST_F(PublishTest, RefusesBadSourcesAndParents) {
  WriteTestFile(temp_ + "/out/a.txt", "a");
  struct Case {
    std::string source;
    std::string parent;
    std::string error;
  };
  // The source must name something strictly below the temporary directory, so "." and the empty
  // path are refused, and so is an absolute path that does lie inside it. An empty parent is valid
  // and means the work directory.
  const Case cases[] = {
      {".", "", "invalid staged output directory"},
      {"", "", "invalid staged output directory"},
      {"../out", "", "invalid staged output directory"},
      {temp_ + "/out", "", "invalid staged output directory"},
      {"out", "/tmp", "path must be relative to the authorized work directory"},
      {"out", "../up", "path must be relative to the authorized work directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " into " + c.parent);
    EXPECT_EQ(ErrorText(Publish(c.source, c.parent)), c.error);
  }
  EXPECT_FALSE(Publish("missing", "").ok());
  // Covers all the refusals above at once: none of them, nor the missing source, left even a
  // parent directory behind.
  EXPECT_TRUE(fs::is_empty(work_.path()));
}

TEST_F(PublishTest, EntryBoundLinksAndPipesRemoveTheTarget) {
  // A directory and 4,095 files in it: 4,096 entries below the source's root.
  fs::create_directories(temp_ + "/big/d");
  for (int f = 0; f < 4095; ++f) WriteTestFile(temp_ + "/big/d/f" + std::to_string(f), "x");
  // Confirms that the tree sits exactly at the bound; otherwise the success here and the refusal
  // after one more file would not pin the limit.
  size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(temp_ + "/big");
       it != fs::recursive_directory_iterator(); ++it) {
    ++count;
  }
  ASSERT_EQ(count, 4096u);
  PLUVO_ASSERT_OK(Publish("big", "ok"));

  // Entry 4097. The bound is met only during the copy, so a partly filled target exists by then
  // and has to be removed.
  WriteTestFile(temp_ + "/big/one-more", "");
  EXPECT_EQ(ErrorText(Publish("big", "over")), "too many output files");
  EXPECT_FALSE(fs::exists(work_.Join("over/big")));

  WriteTestFile(temp_ + "/linked/a.txt", "a");
  // The name sorts after a.txt, so in lexical order a file has already been copied when the link
  // is refused.
  fs::create_symlink("/etc/passwd", temp_ + "/linked/z-link");
  EXPECT_EQ(ErrorText(Publish("linked", "")), "unsupported output file type");
  EXPECT_FALSE(fs::exists(work_.Join("linked")));

  fs::create_directories(temp_ + "/piped");
  // Opening a FIFO for reading can block until a writer comes, so the type has to be refused
  // before any open.
  ASSERT_EQ(::mkfifo((temp_ + "/piped/fifo").c_str(), 0600), 0);
  EXPECT_EQ(ErrorText(Publish("piped", "")), "unsupported output file type");
  EXPECT_FALSE(fs::exists(work_.Join("piped")));
}

TEST_F(PublishTest, PlantedLinkInTheWorkDirectoryLeadsNowhere) {
  testsupport::TempDir outside("plugintoolhost-elsewhere");
  WriteTestFile(temp_ + "/out/a.txt", "a");
  // The link stands where the parent should be: the first publish would put its target in it, the
  // second would first create a directory below it.
  fs::create_symlink(outside.path(), work_.Join("results"));
  EXPECT_FALSE(Publish("out", "results").ok());
  EXPECT_FALSE(Publish("out", "results/deeper").ok());
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // A link as the target itself is not replaced or followed either.
  fs::create_symlink(outside.path(), work_.Join("out"));
  EXPECT_EQ(ErrorText(Publish("out", "")), "output directory already exists or is unavailable");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(PublishTest, EndedContextStopsAndRemovesTheTarget) {
  WriteTestFile(temp_ + "/out/a.txt", "a");
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // Calls the function directly to pass a context that has already ended. The request leaves out
  // parent, so the target would be "out" in the work directory itself.
  Result<json::Raw> reply =
      PublishDirectory(ctx, session_->Files(), temp_, json::Raw(R"({"source":"out"})"));
  ASSERT_FALSE(reply.ok());
  // The cancellation must come back as the cause, not as a general copy failure.
  EXPECT_TRUE(Is(reply.error(), ErrCanceled()));
  EXPECT_FALSE(fs::exists(work_.Join("out")));
}

}  // namespace
}  // namespace pluvo::service::plugintoolhost
