/*
 * Drives plugin management actions through real child processes and checks the answers, the
 * receipts on disk and the plugin leases left behind. The fixture registers two plugin records
 * whose entrypoint is a copied script, keeps settings in memory, and supplies a host factory that
 * records scratch directories and counts releases. Foreground calls come back with a result, while
 * background calls come back with an operation whose state is then polled through StateOf or read
 * from its JSON receipt. Background runs are held open by a release file that the test creates
 * when the action may finish. The last two tests form a pair: one runs this same binary again as a
 * helper that kills itself, the other inspects what it left.
 */
#include "services/server/internal/service/pluginstore/management_actions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/subprocess.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/tool_fixtures.h"

namespace pluvo::service::pluginstore {
namespace {

namespace manage_api = modelplugins::pluginapi;

constexpr char kManagedPlugin[] = "acme.manage";
constexpr char kOtherManagedPlugin[] = "acme.other";

// Settings store held in a map, so a test starts with no saved rows. The mutex covers both
// accessors because actions can run beside the test thread.
class ManageSettingsRows final : public ToolSettings {
 public:
  Result<std::optional<std::string>> GetAppSetting(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = rows_.find(std::string(key));
    // A key that was not stored is an empty optional, not an error.
    return it == rows_.end() ? std::optional<std::string>() : std::optional(it->second);
  }
  Error SetAppSetting(std::string_view key, std::string_view text) override {
    std::lock_guard lock(mu_);
    rows_[std::string(key)] = std::string(text);
    return Error();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> rows_;
};

// Secret store that reports the source "none" for each lookup and drops what is set, so the values
// seen by an action come from the settings rows alone.
class ManageNoSecrets final : public ToolSecrets {
 public:
  Result<ToolSecret> Get(std::string_view) override { return ToolSecret{.source = "none"}; }
  Error Set(std::string_view, std::string_view) override { return Error(); }
};

// Declares an action that runs in the foreground with a 30 second limit unless told otherwise. The
// three string properties are not marked as required, so a call may leave them out.
manage_api::ControlAction ManagedAction(const std::string& id, bool background = false,
                                        int64_t timeout = 30) {
  // Closing the schema to additional properties is what makes {"other":1} a refused input in the
  // foreground test.
  manage_api::ToolSchema input{.type = "object",
                               .properties = {{"release", {.type = "string"}},
                                              {"tag", {.type = "string"}},
                                              {"note", {.type = "string"}}},
                               .additional_properties = false};
  return {.id = id, .input = input, .background = background, .timeout_seconds = timeout};
}

// A file that cannot be opened reads as an empty string. A missing receipt therefore shows up
// later as a JSON parse error or a failed comparison, not here.
std::string ReadManagedFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ManagementActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Join("model-plugins");
    std::filesystem::create_directories(root_);
    package_ = dir_.Join("package");
    std::filesystem::create_directories(package_ + "/bin");
    // The copy has to end up at bin/manage below the package, since Record names that path as the
    // entrypoint.
    std::filesystem::copy_file(std::string(PLUVO_MODELPLUGINS_TESTDATA) + "/manage_plugin.py",
                               package_ + "/bin/manage");
    plugins_->Put(Record(kManagedPlugin, "view"));
    plugins_->Put(Record(kOtherManagedPlugin, "view"));
    configs_->BindToolStorage(std::make_shared<ManageSettingsRows>(),
                              std::make_shared<ManageNoSecrets>());
    // Only the first plugin gets a saved value; the echo test expects it back as {"region":"eu"}.
    PLUVO_ASSERT_OK(configs_->SaveToolConfiguration(kManagedPlugin, {{"region", "eu"}}));
  }

  // Builds a record with the full set of test actions. The view argument names the action that
  // Management runs, so a test can swap it by putting a new record under the same id. The package
  // path is read at call time, so package_ must be set first.
  Installation Record(const std::string& id, const std::string& view) {
    Installation record = testing::ToolPluginRecord(id, {testing::FixtureTool("lookup")},
                                                    {{.name = "region", .kind = "text"}}, package_);
    record.manifest.entrypoint = "bin/manage";
    record.manifest.management = manage_api::ToolManagement{
        .service = "plugin-management@1",
        .view = view,
        .actions = {ManagedAction("view"), ManagedAction("data_only"), ManagedAction("queue_view"),
                    ManagedAction("echo"), ManagedAction("long", true),
                    ManagedAction("other_long", true), ManagedAction("hang", true),
                    ManagedAction("hang_fg"), ManagedAction("hang_short", false, 1)}};
    return record;
  }

  // Makes the host callback given to ManagementActions. It expects the scratch directory to exist
  // already when the host is requested, and the release function it hands out bumps ended_, which
  // lets a test check that each host was given back.
  ManagementHostFactory Factory() {
    return [this](const Context&, const std::string& plugin_id,
                  const std::string& scratch) -> Result<manage_api::ToolCallHost> {
      // No test gets as far as a host for the second plugin, so any other id here means a call was
      // routed wrongly.
      EXPECT_EQ(plugin_id, kManagedPlugin);
      EXPECT_TRUE(std::filesystem::is_directory(scratch));
      {
        std::lock_guard lock(mu_);
        scratches_.push_back(scratch);
      }
      return manage_api::ToolCallHost{.release = [this] { ++ended_; }};
    };
  }

  // Leaving out args sends empty text, which the echo test expects to reach the plugin as an empty
  // object.
  Result<ControlResponse> Invoke(const std::string& action, const std::string& args = "",
                                 const Context& ctx = Context::Background()) {
    return actions_->InvokeControl(ctx, kManagedPlugin, action, json::Raw(args));
  }
  std::string Receipt(const std::string& id) const {
    return ReadManagedFile(root_ + "/.control-operations/" + kManagedPlugin + "/" + id + ".json");
  }
  std::string Latest() const {
    return ReadManagedFile(root_ + "/.control-operations/" + kManagedPlugin + "/latest");
  }
  // An error and the absence of any operation both come back as an empty string, so a polling loop
  // just tries again. An empty id asks for the latest operation.
  std::string StateOf(ManagementActions& actions, const std::string& id = "") {
    Result<std::optional<ControlOperation>> read = actions.ControlOperation(kManagedPlugin, id);
    return read.ok() && *read ? (*read)->state : "";
  }

  testsupport::TempDir dir_;
  std::string root_;
  std::string package_;
  std::mutex mu_;
  std::vector<std::string> scratches_;
  std::atomic<int> ended_{0};
  std::shared_ptr<testing::FakeToolPlugins> plugins_ = std::make_shared<testing::FakeToolPlugins>();
  std::shared_ptr<ToolConfigurations> configs_ = std::make_shared<ToolConfigurations>(plugins_);
  // The path is joined again here because root_ is still empty when members are initialized; SetUp
  // fills it later. Being declared last, this reference is dropped before the mutex, list and
  // counter that the factory's callbacks use.
  std::shared_ptr<ManagementActions> actions_ = std::make_shared<ManagementActions>(
      plugins_, configs_, dir_.Join("model-plugins"), Factory());
};

TEST_F(ManagementActionsTest, AForegroundActionGetsItsArgumentsValuesAndAScratchDirectory) {
  Result<ControlResponse> echoed = Invoke("echo");
  PLUVO_ASSERT_OK(echoed);
  ASSERT_TRUE(echoed->result);
  // A foreground answer carries a result and no operation; the background test checks the reverse.
  EXPECT_FALSE(echoed->operation);
  nlohmann::json data = nlohmann::json::parse(echoed->result->data.text());
  EXPECT_EQ(data["arguments"], nlohmann::json::object());
  EXPECT_EQ(data["values"], nlohmann::json({{"region", "eu"}}));
  // The process runs in the directory of its entrypoint, not in the package root.
  EXPECT_EQ(data["cwd"], package_ + "/bin");
  ASSERT_EQ(scratches_.size(), 1u);
  EXPECT_EQ(std::filesystem::path(scratches_[0]).parent_path(), root_);
  // rfind with position 0 can match only at the start, so a result of 0 means the name begins with
  // ".control-".
  EXPECT_EQ(std::filesystem::path(scratches_[0]).filename().string().rfind(".control-", 0), 0u);
  // Scratch directory, host and lease must all be gone by the time Invoke returns, hence no
  // polling here.
  EXPECT_FALSE(std::filesystem::exists(scratches_[0]));
  EXPECT_EQ(ended_.load(), 1);
  EXPECT_EQ(plugins_->Leases(kManagedPlugin), 0);

  const struct {
    std::string plugin, action, args, error;
  } refused[] = {
      {kManagedPlugin, "missing", "{}", "unknown plugin management action"},
      {kManagedPlugin, "echo", R"({"other":1})", "tool input does not match its schema"},
      {"acme.absent", "echo", "{}", "plugin management unavailable"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.action + " " + c.args);
    Result<ControlResponse> answer =
        actions_->InvokeControl(Context::Background(), c.plugin, c.action, json::Raw(c.args));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().Message(), c.error);
  }
  // With no host factory the action is known and its input valid, yet the call is refused. The
  // lease count afterwards shows that none of the refusals kept a lease.
  ManagementActions unbound(plugins_, configs_, root_, nullptr);
  Result<ControlResponse> without_host =
      unbound.InvokeControl(Context::Background(), kManagedPlugin, "echo", json::Raw("{}"));
  EXPECT_EQ(without_host.error().Message(), "management host unavailable");
  EXPECT_EQ(plugins_->Leases(kManagedPlugin), 0);
}

TEST_F(ManagementActionsTest, AForegroundActionEndsWithItsCallerOrItsOwnTimeout) {
  // The action's own limit is 30 seconds, so an end within 10 seconds has to come from the
  // caller's 300 ms deadline.
  auto [caller, hang_up] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(Invoke("hang_fg", "{}", caller).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  started = std::chrono::steady_clock::now();
  // This caller has no deadline, which leaves the action's 1 second limit. The lower bound rules
  // out a call that failed at once without running.
  EXPECT_FALSE(Invoke("hang_short").ok());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(plugins_->Leases(kManagedPlugin), 0);
}

TEST_F(ManagementActionsTest, TheViewMustAnswerAViewOrConnections) {
  Result<manage_api::ControlResult> view =
      actions_->Management(Context::Background(), kManagedPlugin);
  PLUVO_ASSERT_OK(view);
  EXPECT_TRUE(view->view);

  // Three ways a declared view is turned down: an answer with neither a view nor connections,
  // connections from a plugin that did not declare them, and a view that names a background
  // action.
  const struct {
    std::string view, error;
  } refused[] = {
      {"data_only", "invalid management response"},
      {"queue_view", "connection management was not declared"},
      {"long", "invalid management response"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.view);
    plugins_->Put(Record(kManagedPlugin, c.view));
    Result<manage_api::ControlResult> answer =
        actions_->Management(Context::Background(), kManagedPlugin);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().Message(), c.error);
  }
}

TEST_F(ManagementActionsTest, ABackgroundActionKeepsReceiptsAndJoinsTheSameRequest) {
  // The long action stays running until this path exists, which gives the test time to look at the
  // running state.
  const std::string release = dir_.Join("release-long");
  const std::string args = R"({"release":")" + release + R"(","tag":"one"})";
  Result<ControlResponse> started = Invoke("long", args);
  PLUVO_ASSERT_OK(started);
  ASSERT_TRUE(started->operation);
  EXPECT_FALSE(started->result);
  const ControlOperation& operation = *started->operation;
  EXPECT_EQ(operation.id.size(), 26u);
  EXPECT_TRUE(ValidControlOperationID(operation.id));
  EXPECT_EQ(operation.state, "running");
  EXPECT_EQ(operation.action, "long");
  // The pointer and the receipt are already on disk when the call returns, so a crash right after
  // acceptance still leaves a trace.
  EXPECT_EQ(Latest(), operation.id);
  EXPECT_EQ(nlohmann::json::parse(Receipt(operation.id))["state"], "running");

  // Same action and same arguments while the first is running: the caller joins it and gets the
  // same id.
  Result<ControlResponse> again = Invoke("long", args);
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->operation->id, operation.id);
  // The first pair changes the arguments and the second changes the action; either difference is
  // enough to be refused while an operation runs.
  for (const auto& [action, other_args] : std::vector<std::pair<std::string, std::string>>{
           {"long", R"({"release":"x","tag":"two"})"}, {"other_long", args}}) {
    SCOPED_TRACE(action);
    Result<ControlResponse> refused = Invoke(action, other_args);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), "plugin lifecycle changed; refresh before retrying");
  }
  // Foreground actions still run beside it.
  PLUVO_EXPECT_OK(Invoke("echo"));

  ASSERT_TRUE(testsupport::Eventually(
      [&] { return nlohmann::json::parse(Receipt(operation.id)).contains("progress"); }));
  // A new server over the same directory finds the receipt of an operation it does not run.
  ManagementActions restarted(plugins_, configs_, root_, Factory());
  // The three reads together show that "interrupted" is computed by the reader: the owner still
  // sees "running" and the file keeps that state, so one instance does not overwrite another's
  // receipt.
  EXPECT_EQ(StateOf(restarted), "interrupted");
  EXPECT_EQ(StateOf(*actions_), "running");
  EXPECT_EQ(nlohmann::json::parse(Receipt(operation.id))["state"], "running");

  std::ofstream(release) << "";
  ASSERT_TRUE(testsupport::Eventually([&] { return StateOf(*actions_) == "succeeded"; }));
  nlohmann::json receipt = nlohmann::json::parse(Receipt(operation.id));
  EXPECT_EQ(receipt["result"]["data"]["finished"], "one");
  EXPECT_TRUE(receipt.contains("finishedAt"));
  EXPECT_EQ(receipt["progress"]["completed"], 1);
  // Once the receipt holds a final state, an instance that did not run the operation reports it as
  // stored.
  EXPECT_EQ(StateOf(restarted), "succeeded");
  // The lease is polled on its own because the final state can be visible before the lease is
  // given back.
  ASSERT_TRUE(testsupport::Eventually([&] { return plugins_->Leases(kManagedPlugin) == 0; }));

  // The next operation moves the latest pointer; a failing one ends failed.
  const std::string fail_release = dir_.Join("release-fail");
  // The .fail marker is put in place before the action starts, so it is there whenever the script
  // looks for it.
  std::ofstream(fail_release + ".fail") << "";
  Result<ControlResponse> failing =
      Invoke("long", R"({"release":")" + fail_release + R"(","tag":"f"})");
  PLUVO_ASSERT_OK(failing);
  EXPECT_EQ(Latest(), failing->operation->id);
  std::ofstream(fail_release) << "";
  // StateOf gets no id, so this also proves that the latest pointer now leads to the second
  // operation.
  ASSERT_TRUE(testsupport::Eventually([&] { return StateOf(*actions_) == "failed"; }));
  EXPECT_FALSE(nlohmann::json::parse(Receipt(failing->operation->id)).contains("result"));
}

TEST_F(ManagementActionsTest, CancellingMarksCancelingThenCanceledAndLaterOnlyReads) {
  Result<ControlResponse> started = Invoke("hang");
  PLUVO_ASSERT_OK(started);
  const std::string id = started->operation->id;

  // An operation id alone is not enough to cancel; the plugin must match as well. The operation
  // keeps running, as the "canceling" answer to the next call shows.
  Result<ControlOperation> foreign = actions_->CancelControl(kOtherManagedPlugin, id);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().Message(), "control operation belongs to another plugin");

  Result<ControlOperation> canceling = actions_->CancelControl(kManagedPlugin, id);
  PLUVO_ASSERT_OK(canceling);
  // The call answers without waiting for the process to end, so the final state has to be polled.
  EXPECT_EQ(canceling->state, "canceling");
  ASSERT_TRUE(testsupport::Eventually([&] { return StateOf(*actions_, id) == "canceled"; }));
  // Cancelling a finished operation is not an error; it returns the stored state along with its
  // finish time.
  Result<ControlOperation> read_again = actions_->CancelControl(kManagedPlugin, id);
  PLUVO_ASSERT_OK(read_again);
  EXPECT_EQ(read_again->state, "canceled");
  EXPECT_TRUE(read_again->finished_at.has_value());
}

TEST_F(ManagementActionsTest, ReceiptsAreCheckedBeforeTheyAreBelieved) {
  // A known plugin without operations yields success with no value, while an unknown plugin yields
  // an error.
  Result<std::optional<ControlOperation>> none = actions_->ControlOperation(kManagedPlugin, "");
  PLUVO_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(actions_->ControlOperation("acme.absent", "").error().Message(), "unknown plugin");

  const std::string dir = root_ + "/.control-operations/" + kManagedPlugin;
  std::filesystem::create_directories(dir);
  // A well-formed receipt whose inner id is all B, stored below under a file name that is all A.
  // The mismatch alone must make it invalid.
  const std::string foreign_receipt =
      R"({"id":"BBBBBBBBBBBBBBBBBBBBBBBBBB","pluginId":"acme.manage","action":"long",)"
      R"("state":"running","startedAt":"2026-01-01T00:00:00Z"})";
  std::ofstream(dir + "/AAAAAAAAAAAAAAAAAAAAAAAAAA.json") << foreign_receipt;
  std::ofstream(dir + "/CCCCCCCCCCCCCCCCCCCCCCCCCC.json") << "{not json";
  const struct {
    std::string latest, error;
  } cases[] = {
      {std::string(15, 'A'), "invalid control receipt"},
      {"AAAAAAAA/AAAAAAAAAAAAAAAA", "invalid control receipt"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAA", "invalid control receipt; original retained"},
      {"CCCCCCCCCCCCCCCCCCCCCCCCCC", "invalid control receipt; original retained"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latest);
    std::ofstream(dir + "/latest", std::ios::trunc) << c.latest;
    Result<std::optional<ControlOperation>> read = actions_->ControlOperation(kManagedPlugin, "");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().Message(), c.error);
  }
  // Reading a bad receipt must leave its bytes as they were.
  EXPECT_EQ(ReadManagedFile(dir + "/AAAAAAAAAAAAAAAAAAAAAAAAAA.json"), foreign_receipt);
  EXPECT_EQ(actions_->ControlOperation(kManagedPlugin, "short").error().Message(),
            "invalid control receipt");
}

TEST_F(ManagementActionsTest, ClosingCancelsRunningActionsAndRefusesNewOnes) {
  Result<ControlResponse> started = Invoke("hang");
  PLUVO_ASSERT_OK(started);
  ToolHooks hooks;
  actions_->FillHooks(&hooks);
  // The states are checked right after this without polling, so the hook has to return only when
  // the running action has ended and its lease is back.
  hooks.close_controls(Context::Background());
  EXPECT_EQ(StateOf(*actions_, started->operation->id), "canceled");
  EXPECT_EQ(plugins_->Leases(kManagedPlugin), 0);
  EXPECT_EQ(Invoke("echo").error().Message(), "management host unavailable");
}

// Run only as the helper process of the restart test: starts a background operation over
// the directories it is given and dies by SIGKILL once the operation has been accepted.
TEST_F(ManagementActionsTest, RestartHelperDiesWhileItsOperationRuns) {
  const char* root = std::getenv("PLUVO_MANAGE_CRASH_ROOT");
  const char* package = std::getenv("PLUVO_MANAGE_CRASH_PACKAGE");
  const char* release = std::getenv("PLUVO_MANAGE_CRASH_RELEASE");
  // In an ordinary run of the suite these variables are unset and the test skips itself.
  if (root == nullptr || package == nullptr || release == nullptr) {
    GTEST_SKIP() << "helper process only";
  }
  // SetUp has already registered a record for this process's own package. The path is replaced
  // first and the record put again, so that the operation runs the parent's copy of the script.
  package_ = package;
  plugins_->Put(Record(kManagedPlugin, "view"));
  auto owner = std::make_shared<ManagementActions>(plugins_, configs_, root, Factory());
  Result<ControlResponse> started =
      owner->InvokeControl(Context::Background(), kManagedPlugin, "long",
                           json::Raw(std::string(R"({"release":")") + release + R"("})"));
  // If the start failed, this returns before the signal is raised, and the parent then sees a
  // normal exit instead of SIGKILL. The signal itself lets no destructor run, so the receipt stays
  // at "running".
  PLUVO_ASSERT_OK(started);
  ::raise(SIGKILL);
}

TEST_F(ManagementActionsTest, AfterTheOwningProcessDiedItsRunningOperationReadsInterrupted) {
  const std::string release = dir_.Join("release-crash");
  std::vector<std::string> env = {"PLUVO_MANAGE_CRASH_ROOT=" + root_,
                                  "PLUVO_MANAGE_CRASH_PACKAGE=" + package_,
                                  "PLUVO_MANAGE_CRASH_RELEASE=" + release};
  // The helper gets an explicit environment, so the few variables it needs are carried over by
  // hand; those unset here are left out.
  for (const char* name : {"PATH", "HOME", "TMPDIR", "LANG"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  Result<std::unique_ptr<Subprocess>> helper = Subprocess::Start(
      ctx, {.path = std::filesystem::read_symlink("/proc/self/exe"),
            .args = {"--gtest_filter=ManagementActionsTest.RestartHelperDiesWhileItsOperationRuns"},
            .env = env,
            .stderr_fd = 2});
  PLUVO_ASSERT_OK(helper.error());
  // Reads the helper's output until it ends or fails, so that the helper cannot block on a full
  // pipe.
  for (;;) {
    Result<std::optional<std::string>> line = (*helper)->ReadLine(1 << 16);
    if (!line.ok() || !line->has_value()) break;
  }
  const int status = (*helper)->Close();
  cancel();
  // The orphaned plug-in process ends once it may answer into its closed output.
  std::ofstream(release) << "";
  // Checked after the release file is written, so the orphan is let go even when this assertion
  // stops the test.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // The parent did not start the operation itself, so the latest pointer is its one source for the
  // id.
  const std::string id = Latest();
  ASSERT_TRUE(ValidControlOperationID(id)) << id;
  EXPECT_EQ(nlohmann::json::parse(Receipt(id))["state"], "running");
  Result<std::optional<ControlOperation>> latest = actions_->ControlOperation(kManagedPlugin, "");
  PLUVO_ASSERT_OK(latest);
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->id, id);
  EXPECT_EQ((*latest)->state, "interrupted");
  EXPECT_EQ(StateOf(*actions_, id), "interrupted");
  // Reading the operation as interrupted has not rewritten the dead process's receipt.
  EXPECT_EQ(nlohmann::json::parse(Receipt(id))["state"], "running");
}

}  // namespace
}  // namespace pluvo::service::pluginstore
