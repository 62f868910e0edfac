/*
 * Exercises the install pipeline end to end against a runtime opened in a temporary directory,
 * checking what is left on disk, in the state store and in the supervisor after success, failure,
 * cancel and crash. The fixture owns the runtime and the operations object built on it, and its
 * helpers make requests, run them and read back rows and trees. Some tests call the pipeline
 * directly, others run it as an operation when they need its phases, logs or a cancel. Id
 * derivation, request validation and the JSON form are tested without a runtime.
 */
#include "packages/runtime/install/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/runtime/handle/errors.h"
#include "packages/runtime/handle/patterns.h"
#include "packages/runtime/install/test_support.h"
#include "packages/runtime/processcompose/supervisor.h"

namespace pluvo::runtime::install {
namespace {

namespace fs = std::filesystem;
using test::ReadText;
using test::WriteText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Shared by the direct calls; tests that cancel go through CancelInstallation, which acts on the
// context the operation hands its body.
const Context kPipelineCtx = Context::Background();

// A missing directory gives an empty list, so IsEmpty passes both for an empty directory and for
// one never created. Names are sorted because directory iteration has no fixed order and
// ElementsAre compares by position. Names starting with a dot are listed too, so a leftover
// upgrade tree shows up.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The executable's name is also the source of the command's log lines: the cancel test looks for
// entries whose source is "sh".
records::Command Sh(std::string script, std::string cwd = "") {
  return {.executable = "sh", .args = {"-c", std::move(script)}, .cwd = std::move(cwd)};
}

TEST(DefaultProjectID, DerivesABoundedIdentifierFromTheSource) {
  const std::string rev40 = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::string repository;
    std::string revision;
    std::string want;
  };
  const Case cases[] = {
      {"/src/My Tool/", "local", "my-tool-local"},
      {"https://example.org/team/Demo.Repo.git/", rev40, "demo.repo-0123456789ab"},
      {"/src/@@@", "local", "repository-local"},
      {std::string(150, 'A'), rev40, std::string(100, 'a') + "-0123456789ab"},
      {"npm:@scope/Pkg@1.2.3", "pkg@1.2.3", "pkg-1.2.3-pkg-1.2.3"},
      {"/src/  Ünïcode__Name--", "local", "n-code__name-local"},
      {"x", "", "x-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repository);
    const std::string id = DefaultProjectID(c.repository, c.revision);
    EXPECT_EQ(id, c.want);
    // The longest id is 100 bytes of name, one "-" and 12 bytes of revision, which the case of 150
    // letters reaches exactly.
    EXPECT_LE(id.size(), 113u);
    EXPECT_TRUE(handle::IsIdentifier(id));
  }
}

TEST(ValidateRepositoryRequest, RefusesTheFirstBrokenRule) {
  const records::Command no_executable{};
  struct Case {
    RepositoryRequest request;
    std::string error;
  };
  // Each request breaks a single rule, so its message identifies the check that refused it. A
  // repository of spaces counts as missing. Commands are numbered from zero here, so the bad
  // second one is "install[1]", while a command that fails when run is numbered from one. The last
  // text is built from ValidateCommand, so only the prefix is fixed by this table.
  const Case cases[] = {
      {{.repository = "  "}, "repository is required"},
      {{.id = "-bad", .repository = "/src"}, R"(invalid project id "-bad")"},
      {{.repository = "/src", .catalog_id = "a b"}, R"(invalid catalog id "a b")"},
      {{.repository = "/src", .catalog_version = "1"}, "catalog version requires catalog id"},
      {{.repository = "/src", .environment = "conda"}, R"(environment "conda": unsupported)"},
      {{.repository = "/src", .tools = {{"node", " "}}}, "tool names and versions cannot be empty"},
      {{.repository = "/src", .install = std::vector<records::Command>{Sh("true"), no_executable}},
       "install[1]: " + records::ValidateCommand(no_executable).Message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(ValidateRepositoryRequest(c.request).Message(), c.error);
  }
  // Index 4 is the "conda" case, so a case inserted before it must move this index. The message
  // comparison above cannot show that the error also matches ErrUnsupported, on which callers can
  // branch.
  EXPECT_TRUE(Is(ValidateRepositoryRequest(cases[4].request), handle::ErrUnsupported()));
  PLUVO_EXPECT_OK(ValidateRepositoryRequest({.repository = "/src", .environment = "native"}));
}

// The source directory lies beside the workspace, not inside it, so a test can edit or strip the
// source between installs without touching an installed tree.
class PipelineTest : public ::testing::Test {
 protected:
  // The .tool-versions file is the marker that lets detection succeed and supplies the python 3.12
  // seen in the stored spec. The space in "My Tool" makes the derived id differ from the directory
  // name.
  void SetUp() override {
    Open();
    source_ = dir_.Join("My Tool");
    fs::create_directories(source_);
    WriteText(source_ + "/.tool-versions", "python 3.12\n");
    WriteText(source_ + "/app.py", "v1\n");
  }
  // The operations object refers to the runtime, so it goes first; closing is checked so that a
  // failing shutdown fails the test.
  void TearDown() override {
    ops_.reset();
    PLUVO_EXPECT_OK(rt_->Close());
  }
  // Every call uses the same workspace directory, so a second Open finds the rows, trees and
  // journals the first one left.
  void Open(std::string mise_binary = "") {
    const std::string compose = dir_.Join("process-compose");
    // Reopen comes through here again, so the script is written and made executable only the first
    // time.
    if (!fs::exists(compose)) {
      WriteText(compose, "#!/bin/sh\nexec python3 '" PLUVO_PROCESSCOMPOSE_TESTDATA
                         "/fake-process-compose.py' \"$@\"\n");
      fs::permissions(compose, fs::perms::owner_all);
    }
    auto opened = handle::Runtime::Open({.workspace_dir = dir_.Join("rt"),
                                         .git_binary = "/usr/bin/git",
                                         .mise_binary = std::move(mise_binary),
                                         .process_compose_binary = compose});
    PLUVO_ASSERT_OK(opened);
    rt_ = std::move(*opened);
    ops_ = std::make_unique<ProjectOperations>(*rt_);
  }
  // The old runtime is closed and destroyed before Open runs. Otherwise the assignment in Open
  // would destroy it only after a second runtime had opened the same workspace.
  void Reopen(std::string mise_binary = "") {
    ops_.reset();
    PLUVO_ASSERT_OK(rt_->Close());
    rt_.reset();
    Open(std::move(mise_binary));
  }

  // An empty id makes the pipeline derive one. The command writes "mark" through RUNTIME_DATA_DIR,
  // so finding the file under data/<id> shows both that the command ran and that it was given the
  // right data directory.
  RepositoryRequest Local(std::string id = "demo") {
    return {.id = std::move(id),
            .repository = source_,
            .environment = "native",
            .install =
                std::vector<records::Command>{Sh("echo installed > \"$RUNTIME_DATA_DIR/mark\"")}};
  }
  std::string Root() const { return rt_->workspace().root(); }
  // A supervised service of the project, recorded in its row as running.
  void StartService(const std::string& id, const std::string& project_dir) {
    PLUVO_ASSERT_OK(rt_->state().CreateService(kPipelineCtx, {.id = id,
                                                              .project_id = "demo",
                                                              .target = "job",
                                                              .state = "starting",
                                                              .relative_dir = "services/" + id,
                                                              .endpoints_json = "{}",
                                                              .started_at = Time::Now()}));
    // The instance shares its id, project and target with the row created above, which ties the
    // two together. exec replaces the shell, so the supervised process is the sleep itself, and it
    // works inside the project's tree.
    processcompose::ResolvedService job{
        .name = "job",
        .command = {.executable = "/bin/sh", .args = {"-c", "exec sleep 60"}, .cwd = project_dir}};
    auto [instance, err] = rt_->supervisor().Start(kPipelineCtx, {.instance_id = id,
                                                                  .project_id = "demo",
                                                                  .target = "job",
                                                                  .root_dir = project_dir,
                                                                  .services = {{"job", job}}});
    PLUVO_ASSERT_OK(err);
    ASSERT_EQ(instance.state, "running");
  }
  // A failed Inspect counts as not running, so false covers a stopped instance as well as an
  // unknown one.
  bool ServiceRunning(const std::string& id) {
    auto instance = rt_->supervisor().Inspect(id);
    return instance.ok() && instance->state == "running";
  }
  std::string Staging() const { return Root() + "/tmp/installs"; }
  // On an error the test is marked failed but goes on with an empty record, so later comparisons
  // may fail as a consequence of the first.
  store::ProjectRecord Row(const std::string& id) {
    auto row = rt_->state().GetProject(kPipelineCtx, id);
    EXPECT_TRUE(row.ok()) << row.error().Message();
    return row.ok() ? *row : store::ProjectRecord{};
  }
  // Runs the pipeline as an operation and answers its final record.
  records::Installation Operate(RepositoryRequest request) {
    auto started = ops_->StartProjectInstallation(
        request.id, "install", {},
        [this, request](const Context& ctx, const InstallationReporter& progress,
                        const records::InstallationLogReporter& log) {
          return InstallRepositoryWithObservers(*rt_, ctx, progress, log, request);
        });
    EXPECT_TRUE(started.ok());
    if (!started.ok()) return {};
    EXPECT_EQ(started->state, "queued");
    // The record returned at the start is a snapshot that stays "queued", so the outcome has to be
    // fetched again by id once the wait is over.
    PLUVO_EXPECT_OK(ops_->WaitInstallation(kPipelineCtx, started->id));
    return ops_->GetInstallation(started->id).value();
  }

  testsupport::TempDir dir_;
  std::unique_ptr<handle::Runtime> rt_;
  std::unique_ptr<ProjectOperations> ops_;
  std::string source_;
};

TEST_F(PipelineTest, ALocalDirectoryInstallsWithADerivedIdAndAReceipt) {
  // Holds the body back until the test has seen "running"; without it a quick install could be
  // over before the first poll.
  OneShot release;
  auto started = ops_->StartProjectInstallation(
      "", "install", {},
      [&](const Context& ctx, const InstallationReporter& progress,
          const records::InstallationLogReporter& log) {
        release.Wait();
        // Here {} makes install absent, not an empty list, so the detected commands would run. A
        // source with only .tool-versions yields none, which is why no "commands" phase appears
        // below.
        return InstallRepositoryWithObservers(
            *rt_, ctx, progress, log,
            {.repository = source_ + "/", .environment = "native", .install = {}});
      });
  PLUVO_ASSERT_OK(started);
  EXPECT_EQ(started->state, "queued");
  PLUVO_ASSERT_EVENTUALLY(ops_->GetInstallation(started->id)->state == "running");
  release.Fire();
  PLUVO_ASSERT_OK(ops_->WaitInstallation(kPipelineCtx, started->id));
  records::Installation done = ops_->GetInstallation(started->id).value();
  ASSERT_EQ(done.state, "succeeded") << done.error;
  // The operation was started with an empty project id; its final record carries the one the
  // pipeline derived.
  EXPECT_EQ(done.project_id, "my-tool-local");

  // A phase may report several messages, so consecutive repeats are folded into one entry. A phase
  // entered again later would still appear twice and break the expected order.
  std::vector<std::string> phases;
  for (const auto& p : done.history) {
    if (phases.empty() || phases.back() != p.phase) phases.push_back(p.phase);
  }
  EXPECT_THAT(phases, ElementsAre("validating", "source", "detecting", "environment", "registering",
                                  "complete"));

  const std::string tree = Root() + "/projects/my-tool-local";
  EXPECT_EQ(ReadText(tree + "/source/app.py"), "v1\n");
  EXPECT_THAT(Entries(tree), ElementsAre("environment", "generated", "receipt.json", "runs",
                                         "services", "source"));
  EXPECT_TRUE(fs::is_directory(tree + "/runs/install/logs"));
  const std::string receipt = ReadText(tree + "/receipt.json");
  // The receipt is compared from both ends because the installation time between them changes with
  // each run.
  EXPECT_TRUE(
      strings::HasPrefix(receipt,
                         "{\n  \"ecosystem\": \"mise-tools\",\n  \"id\": \"my-tool-local\",\n  "
                         "\"installedAt\": \""))
      << receipt;
  // The repository is stored as requested, trailing slash included, although the derived id
  // ignores that slash.
  EXPECT_TRUE(strings::HasSuffix(
      receipt, "\",\n  \"repository\": \"" + source_ + "/\",\n  \"revision\": \"local\"\n}\n"))
      << receipt;
  EXPECT_EQ(fs::status(tree + "/receipt.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const store::ProjectRecord row = Row("my-tool-local");
  EXPECT_EQ(row.repository, source_ + "/");
  EXPECT_EQ(row.state, "ready");
  EXPECT_EQ(row.relative_dir, "projects/my-tool-local");
  EXPECT_EQ(row.data_relative_dir, "data/my-tool-local");
  // The request names no tools, so the python version here comes from the source's .tool-versions.
  EXPECT_EQ(row.spec_json, R"({"environment":"native","tools":{"python":"3.12"},"adapter":{},)"
                           R"("sourceKind":"managed"})");
  EXPECT_TRUE(fs::is_directory(Root() + "/data/my-tool-local"));
  // A finished install leaves neither staged files nor a journal; a journal left here would be
  // taken up by recovery at the next open.
  EXPECT_THAT(Entries(Staging()), IsEmpty());
  EXPECT_THAT(Entries(Root() + "/state/operations"), IsEmpty());
}

TEST_F(PipelineTest, LaterAddressesAreTriedAndTheReceiptNamesTheOneThatWorked) {
  const std::string repo = dir_.Join("repo");
  const std::string head = test::MakeGitRepository(repo);
  RepositoryRequest request = Local("");
  request.repository = "file://" + repo;
  // The first two addresses do not exist, so the fetch has to reach the third. The numbers in the
  // messages are those of the address about to be tried, which gives 2/3 and 3/3 and nothing for
  // the first.
  request.sources.primary.repository_urls = {"file://" + dir_.Join("missing-a.git"),
                                             dir_.Join("missing-b"), "file://" + repo};
  records::Installation done = Operate(request);
  ASSERT_EQ(done.state, "succeeded") << done.error;
  std::vector<std::string> messages;
  for (const auto& p : done.history) messages.push_back(p.message);
  EXPECT_THAT(messages, testing::Contains("正在准备 Git"));
  std::vector<std::string> fallbacks;
  for (const auto& m : messages) {
    if (strings::HasPrefix(m, "源码地址不可用")) fallbacks.push_back(m);
  }
  EXPECT_THAT(fallbacks, ElementsAre("源码地址不可用，正在尝试备用地址 2/3",
                                     "源码地址不可用，正在尝试备用地址 3/3"));
  // A Git source has a real commit as its revision, so the id ends in the first 12 characters of
  // the head, while the receipt keeps the whole hash.
  const std::string id = "repo-" + head.substr(0, 12);
  EXPECT_EQ(done.project_id, id);
  EXPECT_THAT(ReadText(Root() + "/projects/" + id + "/receipt.json"),
              HasSubstr("\"repository\": \"file://" + repo + "\",\n  \"revision\": \"" + head));
  EXPECT_EQ(Row(id).repository, "file://" + repo);
  EXPECT_EQ(ReadText(Root() + "/data/" + id + "/mark"), "installed\n");
}

TEST_F(PipelineTest, InstallCommandsNeverSeeTheServersSecrets) {
  ::setenv("QUORVEL_SIDECAR_TOKEN", "sidecar-secret-0123456789abcdef0123", 1);
  ::setenv("VESK_INTERNAL_API_TOKEN", "internal-secret-0123456789abcdef", 1);
  RepositoryRequest request = Local();
  request.install = std::vector<records::Command>{Sh("env")};
  // Variables of the download sources are passed on to install commands, in contrast to the two
  // set on the test process above.
  request.sources.primary.environment = {{"PIP_INDEX_URL", "https://mirror.example/simple"}};
  auto installed = InstallRepository(*rt_, kPipelineCtx, request);
  ::unsetenv("QUORVEL_SIDECAR_TOKEN");
  ::unsetenv("VESK_INTERNAL_API_TOKEN");
  // Asserted only after both variables are unset, since a failed assertion leaves the test at once
  // and would pass them on to later tests in this process.
  PLUVO_ASSERT_OK(installed);
  const std::string tree = Root() + "/projects/demo";
  const std::string env = ReadText(tree + "/runs/install/logs/001.stdout.log");
  // Values and names are checked separately: a variable passed on with an empty or altered value
  // would still be caught by its name.
  EXPECT_THAT(env, Not(HasSubstr("secret")));
  EXPECT_THAT(env, Not(HasSubstr("QUORVEL_SIDECAR_TOKEN")));
  EXPECT_THAT(env, Not(HasSubstr("VESK_INTERNAL_API_TOKEN")));
  // The newline in front ties the match to a variable called exactly PATH, not one whose name
  // merely ends that way.
  EXPECT_THAT(env, HasSubstr("\nPATH="));
  EXPECT_THAT(env, HasSubstr("PIP_INDEX_URL=https://mirror.example/simple\n"));
  EXPECT_THAT(env, HasSubstr("RUNTIME_PROJECT_DIR=" + tree + "\n"));
  EXPECT_THAT(env, HasSubstr("RUNTIME_SOURCE_DIR=" + tree + "/source\n"));
  EXPECT_THAT(env, HasSubstr("RUNTIME_DATA_DIR=" + Root() + "/data/demo\n"));
  EXPECT_THAT(env, HasSubstr("RUNTIME_CACHE_DIR=" + Root() + "/cache/projects/demo\n"));
  EXPECT_THAT(env, HasSubstr("RUNTIME_ENV_DIR=" + tree + "/environment\n"));
}

TEST_F(PipelineTest, ACancelDuringACommandEndsCanceledAndLeavesNothing) {
  const std::string fifo = dir_.Join("hold");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RepositoryRequest request = Local();
  // Opening a fifo for reading blocks until a writer opens it, and this test never writes, so only
  // the cancel can end the command.
  request.install = std::vector<records::Command>{Sh("echo waiting; read line < " + fifo)};
  // A fallback set makes a second attempt possible; without it, the check below that no log line
  // mentions the fallback sources would prove nothing.
  request.sources.fallback = handle::CatalogSourceSet{};
  auto started = ops_->StartProjectInstallation(
      "demo", "install", {},
      [&](const Context& ctx, const InstallationReporter& progress,
          const records::InstallationLogReporter& log) {
        return InstallRepositoryWithObservers(*rt_, ctx, progress, log, request);
      });
  PLUVO_ASSERT_OK(started);
  // Waits for the command's own output, not just the phase, so the cancel is certain to meet a
  // running process.
  PLUVO_ASSERT_EVENTUALLY([&] {
    const records::Installation now = ops_->GetInstallation(started->id).value();
    for (const auto& e : now.logs) {
      if (e.source == "sh" && e.message == "waiting") return true;
    }
    return false;
  }());
  PLUVO_ASSERT_OK(ops_->CancelInstallation(started->id));
  PLUVO_ASSERT_OK(ops_->WaitInstallation(kPipelineCtx, started->id));
  records::Installation done = ops_->GetInstallation(started->id).value();
  EXPECT_EQ(done.state, "canceled");
  EXPECT_EQ(done.progress.message, "安装已取消");
  // The phase stays at the step the cancel interrupted, while the message is replaced by the one
  // for a canceled install.
  EXPECT_EQ(done.progress.phase, "commands");
  for (const auto& e : done.logs) EXPECT_THAT(e.message, Not(HasSubstr("备用下载源")));
  // A cancel before the commit rolls back completely: no row, no tree, no staged files and no
  // journal.
  EXPECT_TRUE(
      Is(rt_->state().GetProject(kPipelineCtx, "demo").error(), store::ErrRecordNotFound()));
  EXPECT_THAT(Entries(Root() + "/projects"), IsEmpty());
  EXPECT_THAT(Entries(Staging()), IsEmpty());
  EXPECT_THAT(Entries(Root() + "/state/operations"), IsEmpty());
}

TEST_F(PipelineTest, AnUpdateSwapsTreesOnlyAtTheCommit) {
  PLUVO_ASSERT_OK(InstallRepository(*rt_, kPipelineCtx, Local()));
  const store::ProjectRecord first = Row("demo");
  const std::string old_tree = Root() + "/projects/demo";
  const std::string old_receipt = ReadText(old_tree + "/receipt.json");
  WriteText(source_ + "/app.py", "v2\n");
  StartService("svc1", old_tree);

  // The id is taken and replace_existing is not set, so the request is refused even though the
  // source has changed.
  auto exists = InstallRepository(*rt_, kPipelineCtx, Local());
  EXPECT_EQ(exists.error().Message(), R"(project "demo": already exists)");
  EXPECT_TRUE(Is(exists.error(), handle::ErrAlreadyExists()));

  RepositoryRequest failing = Local();
  failing.replace_existing = true;
  failing.install = std::vector<records::Command>{Sh("echo broken >&2; exit 2")};
  auto failed = InstallRepository(*rt_, kPipelineCtx, failing);
  // The message numbers the command from one and ends with what it wrote to stderr.
  EXPECT_EQ(failed.error().Message(),
            "install command 1 failed: process exited with code 2: exit status 2: broken");

  for (const char* step : {"exists", "failed"}) {
    SCOPED_TRACE(step);
    EXPECT_THAT(Entries(Root() + "/projects"), ElementsAre("demo"));
    EXPECT_EQ(ReadText(old_tree + "/source/app.py"), "v1\n");
    EXPECT_EQ(ReadText(old_tree + "/receipt.json"), old_receipt);
    EXPECT_EQ(Row("demo").relative_dir, first.relative_dir);
    EXPECT_EQ(Row("demo").installed_at, first.installed_at);
    EXPECT_THAT(Entries(Staging()), IsEmpty());
    EXPECT_THAT(Entries(Root() + "/state/operations"), IsEmpty());
    // The command fails before the pipeline gets as far as stopping services, so the old version
    // keeps serving.
    EXPECT_TRUE(ServiceRunning("svc1"));
  }

  RepositoryRequest update = Local();
  update.replace_existing = true;
  // Declaring a service is what brings in the supervisor step and its progress message; the
  // earlier requests declare none.
  update.adapter.services["web"].command = {.executable = "serve"};
  test::Observed seen;
  auto updated = InstallRepositoryWithProgress(*rt_, kPipelineCtx, seen.Progress(), update);
  PLUVO_ASSERT_OK(updated);
  EXPECT_THAT(seen.progress, testing::Contains("正在准备服务管理器"));
  EXPECT_FALSE(ServiceRunning("svc1"));  // stopped before the swap, not restarted
  EXPECT_THAT(updated->services, ElementsAre("web"));
  const store::ProjectRecord row = Row("demo");
  // An updated project stays in its upgrade directory and is not moved back to projects/demo, so
  // its path has to be read from the row. substr(9) below drops the nine characters of
  // "projects/".
  EXPECT_TRUE(strings::HasPrefix(row.relative_dir, "projects/.demo-upgrade-")) << row.relative_dir;
  EXPECT_THAT(Entries(Root() + "/projects"), ElementsAre(row.relative_dir.substr(9)));
  EXPECT_EQ(ReadText(Root() + "/" + row.relative_dir + "/source/app.py"), "v2\n");
  EXPECT_EQ(updated->root_dir, Root() + "/" + row.relative_dir);
  EXPECT_EQ(ReadText(Root() + "/data/demo/mark"), "installed\n");  // data is kept

  // With the tree removed by hand, the row points at nothing, and the update is refused instead of
  // quietly installing afresh.
  fs::remove_all(Root() + "/" + row.relative_dir);
  auto missing = InstallRepository(*rt_, kPipelineCtx, update);
  EXPECT_EQ(missing.error().Message(),
            Sprintf("installed project directory %q is missing", Root() + "/" + row.relative_dir));
}

TEST_F(PipelineTest, ACrashAfterTheRowWriteIsFinishedForwardByTheNextOpen) {
  PLUVO_ASSERT_OK(InstallRepository(*rt_, kPipelineCtx, Local()));
  WriteText(source_ + "/app.py", "v2\n");
  RepositoryRequest update = Local();
  update.replace_existing = true;
  // The hook returns true right after the row is written, so the call reports an error although
  // the update is already committed.
  auto crashed = internal::InstallRepository(*rt_, kPipelineCtx, nullptr, nullptr, update,
                                             {.crash_after_commit = [] { return true; }});
  ASSERT_FALSE(crashed.ok());
  const std::string relative = Row("demo").relative_dir;
  // The row names the new tree while the old one still exists. This is the state from which
  // recovery must go forward, since rolling back would delete the tree the row points to.
  ASSERT_NE(relative, "projects/demo");
  EXPECT_TRUE(fs::exists(Root() + "/projects/demo"));  // the previous tree is still there
  EXPECT_THAT(Entries(Root() + "/state/operations"), ElementsAre("demo.json"));

  // Opening the workspace runs the recovery: it removes the previous tree, the journal and the
  // staged files, and keeps the tree named by the row.
  Reopen();
  EXPECT_THAT(Entries(Root() + "/projects"), ElementsAre(relative.substr(9)));
  EXPECT_EQ(ReadText(Root() + "/" + relative + "/source/app.py"), "v2\n");
  EXPECT_THAT(Entries(Root() + "/state/operations"), IsEmpty());
  EXPECT_THAT(Entries(Staging()), IsEmpty());
  PLUVO_EXPECT_OK(records::GetProject(*rt_, kPipelineCtx, "demo"));
}

TEST_F(PipelineTest, DetectedCommandsRunOnlyWithoutAnInstallList) {
  WriteText(source_ + "/requirements.txt", "requests\n");
  RepositoryRequest detected = Local("detected");
  // Resetting makes the list absent, so the command detected from requirements.txt runs. The empty
  // vector further down is a present list and runs nothing, though the ecosystem is still detected
  // as python.
  detected.install.reset();
  auto failed = InstallRepository(*rt_, kPipelineCtx, detected);
  // The detected uv install is not on this machine's PATH.
  EXPECT_THAT(failed.error().Message(), HasSubstr("install command 1 failed: "));
  EXPECT_THAT(failed.error().Message(), HasSubstr("uv"));

  RepositoryRequest none = Local("none");
  none.install = std::vector<records::Command>{};
  auto installed = InstallRepository(*rt_, kPipelineCtx, none);
  PLUVO_ASSERT_OK(installed);
  EXPECT_EQ(installed->ecosystem, "python");
  EXPECT_THAT(Entries(Root() + "/projects/none/runs/install/logs"), IsEmpty());

  // Both markers must go, as either one is enough for detection. Local still carries an install
  // command, which shows that an explicit list does not replace detection.
  fs::remove(source_ + "/requirements.txt");
  fs::remove(source_ + "/.tool-versions");
  auto undetected = InstallRepository(*rt_, kPipelineCtx, Local("plain"));
  EXPECT_EQ(undetected.error().Message(),
            "repository environment not detected: no supported project marker or .tool-versions "
            "file found");
  EXPECT_TRUE(Is(undetected.error(), handle::ErrEnvironmentNotDetected()));
}

TEST_F(PipelineTest, CatalogOverlaysLandAndAFailedDataOverlayKeepsTheInstalledProject) {
  const std::string catalog = dir_.Join("catalog");
  // Inside the overlay, "source" lands in the project's source tree and "data" in its data
  // directory, which lies outside the tree and is shared by successive versions.
  fs::create_directories(catalog + "/demo/overlay/source");
  fs::create_directories(catalog + "/demo/overlay/data/models");
  WriteText(catalog + "/demo/overlay/source/config.yaml", "from catalog\n");
  WriteText(catalog + "/demo/overlay/data/models/readme.txt", "v1\n");
  RepositoryRequest request = Local();
  request.catalog_id = "demo";
  // The spaces are trimmed before storing, so the row holds "1.0".
  request.catalog_version = " 1.0 ";
  request.catalog_dir = catalog;
  request.catalog_overlay = "demo/overlay";
  request.data_directories = {"models", "cache/x"};
  PLUVO_ASSERT_OK(InstallRepository(*rt_, kPipelineCtx, request));
  const std::string tree = Root() + "/projects/demo";
  const std::string data = Root() + "/data/demo";
  EXPECT_EQ(ReadText(tree + "/source/config.yaml"), "from catalog\n");
  EXPECT_EQ(ReadText(data + "/models/readme.txt"), "v1\n");
  EXPECT_TRUE(fs::is_directory(data + "/cache/x"));
  EXPECT_THAT(Row("demo").spec_json, HasSubstr(R"("catalogId":"demo","catalogVersion":"1.0")"));

  // The next version's data overlay meets a directory where it would write a file.
  StartService("svc1", tree);
  WriteText(catalog + "/demo/overlay/data/models/readme.txt", "v2\n");
  WriteText(catalog + "/demo/overlay/data/blocker", "x\n");
  // The overlay's file "blocker" cannot replace a directory of that name, which makes the data
  // step fail late, after the tree is built and the services are stopped but before the commit.
  fs::create_directories(data + "/blocker");
  request.replace_existing = true;
  auto failed = InstallRepository(*rt_, kPipelineCtx, request);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(strings::HasPrefix(failed.error().Message(), "apply catalog data overlay: "))
      << failed.error().Message();
  EXPECT_FALSE(ServiceRunning("svc1"));  // stopped for the swap that did not come
  // The overlay also carried a v2 of this file, so finding v1 shows that a failed overlay leaves
  // no partly updated data behind.
  EXPECT_EQ(ReadText(data + "/models/readme.txt"), "v1\n");
  EXPECT_THAT(Entries(Root() + "/projects"), ElementsAre("demo"));
  EXPECT_EQ(Row("demo").relative_dir, "projects/demo");
  EXPECT_THAT(Entries(Root() + "/state/operations"), IsEmpty());
}

TEST_F(PipelineTest, AMissingMiseEngineIsNotRetriedWithTheFallbackSources) {
  Reopen(dir_.Join("no-such-mise"));
  RepositoryRequest request = Local();
  request.environment = "mise";
  // Fallback sources are given so that a retry would be possible; other toolchain failures do use
  // them, but a missing engine would be just as missing the second time.
  request.sources.fallback = handle::CatalogSourceSet{.environment = {{"MIRROR", "fallback"}}};
  test::Observed seen;
  auto failed = InstallRepositoryWithProgress(*rt_, kPipelineCtx, seen.Progress(), request);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(strings::HasPrefix(failed.error().Message(),
                                 "prepare project toolchain: runtime dependency unavailable: mise "
                                 "engine: toolchain dependency unavailable: "))
      << failed.error().Message();
  EXPECT_TRUE(Is(failed.error(), handle::ErrRuntimeDependencyUnavailable()));
  // The toolchain's error survives only as text in the message. Callers have to test for the
  // runtime's own kind, because the toolchain's no longer matches.
  EXPECT_FALSE(Is(failed.error(), toolchain::ErrDependencyUnavailable()));
  for (const std::string& m : seen.progress) EXPECT_THAT(m, Not(HasSubstr("备用下载源")));
  EXPECT_THAT(Entries(Root() + "/projects"), IsEmpty());
}

TEST_F(PipelineTest, ASecondOperationOnTheProjectWaitsForTheFirstAndCanBeCanceled) {
  const std::string fifo = dir_.Join("hold");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RepositoryRequest held = Local();
  held.install = std::vector<records::Command>{Sh("echo waiting; read line < " + fifo)};
  auto start = [&](RepositoryRequest request) {
    return ops_
        ->StartProjectInstallation(
            "demo", "install", {},
            [this, request](const Context& ctx, const InstallationReporter& progress,
                            const records::InstallationLogReporter& log) {
              return InstallRepositoryWithObservers(*rt_, ctx, progress, log, request);
            })
        .value();
  };
  const records::Installation first = start(held);
  // The first operation must be inside its command, and so hold the project, before the second
  // starts; otherwise the second could get there first.
  PLUVO_ASSERT_EVENTUALLY(ops_->GetInstallation(first.id)->progress.phase == "commands");
  const records::Installation second = start(Local());
  // The second fetches and detects on its own but gets no further while the first holds the
  // project, so the cancel reaches it while it waits and its phase stays "detecting".
  PLUVO_ASSERT_EVENTUALLY(ops_->GetInstallation(second.id)->progress.phase == "detecting");
  PLUVO_ASSERT_OK(ops_->CancelInstallation(second.id));
  PLUVO_ASSERT_OK(ops_->WaitInstallation(kPipelineCtx, second.id));
  const records::Installation canceled = ops_->GetInstallation(second.id).value();
  EXPECT_EQ(canceled.state, "canceled");
  EXPECT_EQ(canceled.progress.phase, "detecting");

  // Opening the fifo for writing pairs with the blocked reader, and the temporary stream closes at
  // the end of the statement, so read gets its line and the first install can finish.
  std::ofstream(fifo) << "go\n";
  PLUVO_ASSERT_OK(ops_->WaitInstallation(kPipelineCtx, first.id));
  EXPECT_EQ(ops_->GetInstallation(first.id)->state, "succeeded");
  EXPECT_EQ(Row("demo").relative_dir, "projects/demo");
}

// An omitted install key means "run the detected commands" and [] means "run none", so the two
// must survive a round trip. Writing drops only the absent form; adapter is written even when
// empty, yet may be left out when reading.
TEST(RepositoryRequestJSON, KeysInOrderAndAnEmptyInstallListIsKept) {
  RepositoryRequest request{.repository = "/src", .install = std::vector<records::Command>{}};
  request.replace_existing = true;  // never written
  EXPECT_EQ(json::MarshalChecked(request).value(),
            R"({"repository":"/src","install":[],"adapter":{}})");
  RepositoryRequest back;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(R"({"repository":"/src","install":[]})", &back));
  ASSERT_TRUE(back.install.has_value());
  EXPECT_TRUE(back.install->empty());
  RepositoryRequest without;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(R"({"id":"x","repository":"/src"})", &without));
  EXPECT_FALSE(without.install.has_value());
}

}  // namespace
}  // namespace pluvo::runtime::install
