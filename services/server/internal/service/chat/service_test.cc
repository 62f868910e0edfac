/*
 * Exercises session file removal and project suspension against real files in a temporary
 * directory. The fixture sets up a workspace with one registered project, demo, and a service
 * built without session repository, projection or database journals, so the file form runs. The
 * parameterized suite writes a case's files, deletes one session, then compares the exact error
 * text and what is left on disk. The plain tests cover directory lookup, symbolic links, an
 * initialisation error and the project gate; the gate tests start the call that must block on
 * another thread and take a timed-out wait as the sign that it is held.
 */
#include "services/server/internal/service/chat/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"

namespace pluvo::service::chat {
namespace {

using std::chrono::milliseconds;

// How long a call must stay unfinished to count as blocked. A passing run waits this out in full,
// so a larger value slows the tests, while a much smaller one could mistake a thread that has
// barely started for a blocked one.
constexpr milliseconds kBlockedFor(100);

// Project directories by id; an id that is not listed fails like the registry does.
class FakeProjects : public ProjectEnsurer {
 public:
  // Holds Results, so a test can make the lookup itself fail. Nothing locks the map: add entries
  // before starting threads that call the service. emplace leaves an id that is already listed as
  // it was.
  std::map<std::string, Result<std::string>> dirs;

  Error EnsureProjectRecord(const Context&, std::string_view) const override { return Error(); }
  Result<std::string> ProjectDir(const Context&, std::string_view id) const override {
    auto it = dirs.find(std::string(id));
    // The UnregisteredProject case expects this text unchanged, without a prefix from the service.
    if (it == dirs.end()) return Errorf("project %s is not registered with projectDir", id);
    return it->second;
  }
};

// Creates the missing parent directories, so a case only needs to list files: "s-1/work/a.txt"
// also makes the session directory s-1.
void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Uses lstat, so a symbolic link counts as present even when its target is gone; a link left
// behind is not mistaken for a removed file.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class ChatServiceTest : public ::testing::Test {
 protected:
  // Creates the project directory but no sessions directory in it, so NothingThereIsNoError runs
  // with that directory missing too.
  void SetUp() override {
    workspace_ = dir_.path() + "/workspace";
    project_ = workspace_ + "/projects/demo";
    std::filesystem::create_directories(project_);
    projects_ = std::make_shared<FakeProjects>();
    projects_->dirs.emplace("demo", project_);
    service_ = NewService(workspace_, nullptr, projects_, Error());
  }

  Context ctx_;
  // Declared before the service, so it is destroyed after it and the files outlast the service.
  sqldb::testing::TempDir dir_;
  std::string workspace_;
  std::string project_;
  // Kept under its concrete type and shared with the service, so a test can register further
  // directories after the service is built.
  std::shared_ptr<FakeProjects> projects_;
  std::shared_ptr<Service> service_;
};

struct DeleteCase {
  std::string name;
  std::string project_id;
  std::string session_id;
  std::vector<std::string> files;  // created first, below the temporary directory
  std::vector<std::string> gone;   // must not exist afterwards
  std::vector<std::string> kept;   // must still exist
  std::string error;               // the exact error; empty: none
};

// Makes googletest print the case's name when a test fails, not the bytes of the struct.
void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

const std::string kProjectSessions = "workspace/projects/demo/.quorvel-pluvo/agent-sessions";
// A global journal lies directly in this directory, but the session directories lie one level
// deeper, below _global.
const std::string kGlobalSessions = "workspace/.quorvel-pluvo/agent-sessions";

class DeleteAgentSessionFilesTest : public ChatServiceTest,
                                    public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteAgentSessionFilesTest, RemovesJournalAndSessionDirectory) {
  const DeleteCase& c = GetParam();
  for (const std::string& f : c.files) WriteText(dir_.path() + "/" + f, "{}\n");

  Error err = service_->DeleteAgentSessionFiles(ctx_, c.project_id, c.session_id);

  // Compared in full, so a case with an empty error also demands success.
  EXPECT_EQ(err.Message(), c.error);
  for (const std::string& f : c.gone) EXPECT_FALSE(Exists(dir_.path() + "/" + f)) << f;
  for (const std::string& f : c.kept) EXPECT_TRUE(Exists(dir_.path() + "/" + f)) << f;
}

// Each name becomes part of a test name, so it must be unique and hold no spaces or punctuation. "
// a b " is cleaned to a-b for both the journal and the directory. ".." cleans to nothing and fails
// like an empty id, before it could name the parent directory; x.jsonl staying in place shows
// that.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteAgentSessionFilesTest,
    ::testing::Values(
        DeleteCase{"ProjectSession",
                   "demo",
                   "s-1",
                   {kProjectSessions + "/s-1.jsonl", kProjectSessions + "/s-1/work/a.txt",
                    kProjectSessions + "/s-2.jsonl", kProjectSessions + "/s-2/work/b.txt"},
                   {kProjectSessions + "/s-1.jsonl", kProjectSessions + "/s-1"},
                   {kProjectSessions + "/s-2.jsonl", kProjectSessions + "/s-2/work/b.txt"},
                   ""},
        DeleteCase{"ProjectIdIsCleaned",
                   "  demo  ",
                   "s-1",
                   {kProjectSessions + "/s-1.jsonl"},
                   {kProjectSessions + "/s-1.jsonl"},
                   {},
                   ""},
        DeleteCase{"GlobalSession",
                   "",
                   "s-1",
                   {kGlobalSessions + "/s-1.jsonl", kGlobalSessions + "/_global/s-1/work/a.txt",
                    kGlobalSessions + "/_global/s-2/work/b.txt"},
                   {kGlobalSessions + "/s-1.jsonl", kGlobalSessions + "/_global/s-1"},
                   {kGlobalSessions + "/_global/s-2/work/b.txt"},
                   ""},
        DeleteCase{"SessionIdIsCleanedForBothNames",
                   "demo",
                   " a b ",
                   {kProjectSessions + "/a-b.jsonl", kProjectSessions + "/a-b/x"},
                   {kProjectSessions + "/a-b.jsonl", kProjectSessions + "/a-b"},
                   {},
                   ""},
        DeleteCase{"SessionWithoutJournal",
                   "demo",
                   "s-1",
                   {kProjectSessions + "/s-1/work/a.txt"},
                   {kProjectSessions + "/s-1"},
                   {},
                   ""},
        DeleteCase{"NothingThereIsNoError", "demo", "s-1", {}, {}, {}, ""},
        DeleteCase{"EmptySessionId", "demo", "  ", {}, {}, {}, "sessionID is required"},
        DeleteCase{"SessionIdOfDotsOnly",
                   "",
                   "..",
                   {kGlobalSessions + "/x.jsonl"},
                   {},
                   {kGlobalSessions + "/x.jsonl"},
                   "sessionID is required"},
        DeleteCase{"UnregisteredProject",
                   "ghost",
                   "s-1",
                   {},
                   {},
                   {},
                   "project ghost is not registered with projectDir"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ChatServiceTest, ProjectDirectoryProblemsAreReported) {
  // This lookup succeeds with a blank path, so the error expected below comes from the service and
  // not from the fake.
  projects_->dirs.emplace("blank", Result<std::string>(std::string("  ")));
  projects_->dirs.emplace("broken", Result<std::string>(Error("database is locked")));
  projects_->dirs.emplace("moved", Result<std::string>(dir_.path() + "/no-such-dir"));

  EXPECT_EQ(service_->DeleteAgentSessionFiles(ctx_, "blank", "s-1").Message(),
            "project blank is not registered with projectDir");
  EXPECT_EQ(service_->DeleteAgentSessionFiles(ctx_, "broken", "s-1").Message(),
            "database is locked");
  // A project directory that is gone holds no session files.
  PLUVO_EXPECT_OK(service_->DeleteAgentSessionFiles(ctx_, "moved", "s-1"));

  auto without_provider = NewService(workspace_, nullptr, nullptr, Error());
  EXPECT_EQ(without_provider->DeleteAgentSessionFiles(ctx_, "demo", "s-1").Message(),
            "project directory provider is not configured");
  // The global scope needs no provider.
  PLUVO_EXPECT_OK(without_provider->DeleteAgentSessionFiles(ctx_, "", "s-1"));
}

TEST_F(ChatServiceTest, RemovalNeverFollowsALinkOutOfTheProject) {
  const std::string outside = dir_.path() + "/outside";
  WriteText(outside + "/s-1.jsonl", "precious");
  WriteText(outside + "/s-1/keep.txt", "precious");
  std::filesystem::create_directories(project_ + "/.quorvel-pluvo");
  // The link stands in the middle of the path, and the outside files carry the session's own
  // names. A removal that checked only the last path component would delete them.
  std::filesystem::create_directory_symlink(outside, project_ + "/.quorvel-pluvo/agent-sessions");

  Error err = service_->DeleteAgentSessionFiles(ctx_, "demo", "s-1");

  EXPECT_TRUE(strings::HasPrefix(err.Message(), "deleting agent session files: ")) << err.Message();
  EXPECT_TRUE(Exists(outside + "/s-1.jsonl"));
  EXPECT_TRUE(Exists(outside + "/s-1/keep.txt"));
}

TEST_F(ChatServiceTest, InitialisationErrorDoesNotStopSessionFileRemoval) {
  auto failed = NewService(workspace_, nullptr, projects_, Error("workspace failed"));
  WriteText(project_ + "/.quorvel-pluvo/agent-sessions/s-1.jsonl", "{}\n");

  PLUVO_EXPECT_OK(failed->DeleteAgentSessionFiles(ctx_, "demo", "s-1"));
  EXPECT_FALSE(Exists(project_ + "/.quorvel-pluvo/agent-sessions/s-1.jsonl"));
  EXPECT_EQ(failed->InitErr().Message(), "workspace failed");
}

TEST_F(ChatServiceTest, SuspendedProjectHoldsBackItsFileWorkOnly) {
  // The spaces matter: the suspension must take the gate of the cleaned id, the same one the
  // deletion of "demo" uses.
  auto release = service_->SuspendProject(" demo ");
  PLUVO_ASSERT_OK(release);
  projects_->dirs.emplace("other", dir_.path() + "/other");

  // Without std::launch::async the task could be deferred, and wait_for would then report neither
  // ready nor timeout.
  std::future<Error> same = std::async(
      std::launch::async, [&] { return service_->DeleteAgentSessionFiles(ctx_, "demo", "s-1"); });
  std::future<Error> other = std::async(
      std::launch::async, [&] { return service_->DeleteAgentSessionFiles(ctx_, "other", "s-1"); });

  // A passing run returns as soon as the deletion is done, so the long limit costs time only on
  // failure. The directory of "other" was never created, which counts as nothing to delete.
  EXPECT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  PLUVO_EXPECT_OK(other.get());
  EXPECT_EQ(same.wait_for(kBlockedFor), std::future_status::timeout)
      << "session files were removed while the project was suspended";
  (*release)();
  PLUVO_EXPECT_OK(same.get());
}

TEST_F(ChatServiceTest, ReleaseRunsOnce) {
  auto first = service_->SuspendProject("demo");
  PLUVO_ASSERT_OK(first);
  (*first)();
  // Runs on the test's own thread, so it would hang here if the first release had not freed the
  // gate.
  auto second = service_->SuspendProject("demo");
  PLUVO_ASSERT_OK(second);

  // A repeated call of the first release must not end the second suspension.
  (*first)();
  std::future<Result<projects::ReleaseFunc>> third =
      std::async(std::launch::async, [&] { return service_->SuspendProject("demo"); });
  // Had the repeated release freed the gate, the third suspension would be ready within this wait.
  EXPECT_EQ(third.wait_for(kBlockedFor), std::future_status::timeout);

  (*second)();
  Result<projects::ReleaseFunc> got = third.get();
  PLUVO_ASSERT_OK(got);
  (*got)();
}

TEST_F(ChatServiceTest, ReleaseOutlivesTheService) {
  auto release = service_->SuspendProject("demo");
  PLUVO_ASSERT_OK(release);
  // Drops the fixture's service while the project is still suspended; the release must work from
  // the gate it keeps alive itself.
  service_.reset();
  (*release)();
}

}  // namespace
}  // namespace pluvo::service::chat
