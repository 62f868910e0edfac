// The pi account manager against the real pi program with a test sign-in extension
// (testdata/auth_extension.ts) whose behaviour each test picks through scenario.json.
#include "services/server/internal/service/providerconnection/piaccount/manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/providerconnection/login/records.h"

namespace pluvo::service::providerconnection::piaccount {
namespace {

// Upper limit for a wait on an attempt's final state, which needs a real pi process to run to its
// end. It is a limit, not a delay.
constexpr auto kSettle = std::chrono::seconds(20);

// A file that cannot be opened reads as an empty string, with no error. Runs therefore counts 0
// when there is no log, while parsing a missing env file as JSON throws.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Test and extension talk through files under home_: scenario.json goes in; runs.log,
// env-<action>.json and input.txt come out; signed-in marks the stored sign-in. Each test has its
// own directory, so it starts signed out with an empty log.
class PiAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUORVEL_SIDECAR_TOKEN", "sidecar-secret", 1);
    // The token is set before any pi starts, so a manager that handed its whole environment on
    // would show it in the extension's list of names.
    Rebuild({});
  }
  // A fresh manager over the same home with the given hooks; the previous one is closed.
  void Rebuild(Manager::Hooks hooks) {
    // Close waits for running operations, so no pi of the old manager still works in home_ when
    // the new one takes over.
    if (manager_) {
      EXPECT_FALSE(manager_->Close(Context::Background()));
    }
    // The blanks and newline around the path are deliberate: every test also depends on the
    // constructor trimming them.
    manager_ =
        std::make_unique<Manager>("  " PLUVO_NPM_DIR "/node_modules/.bin/pi\n", home_,
                                  PLUVO_PIACCOUNT_TESTDATA "/auth_extension.ts", std::move(hooks));
  }
  void TearDown() override {
    // manager_ is null when a test has moved it away. A test that already closed it is fine too,
    // since a second Close answers no error.
    if (manager_) {
      EXPECT_FALSE(manager_->Close(Context::Background()));
    }
    ::unsetenv("QUORVEL_SIDECAR_TOKEN");
  }

  // Call this before the sign-in it is meant for; a later call replaces the earlier scenario. The
  // home may not exist yet, so it is created first. The stream is a temporary, so the file is
  // written and closed before this returns.
  void Scenario(const std::string& json) {
    std::filesystem::create_directories(home_);
    std::ofstream(home_ + "/scenario.json") << json;
  }
  // Counts whole lines equal to the action, so a "logout" or "status" run does not add to "login".
  int Runs(const std::string& action) const {
    std::istringstream log(ReadFile(home_ + "/runs.log"));
    int n = 0;
    for (std::string line; std::getline(log, line);) n += line == action;
    return n;
  }
  // A failed lookup becomes an attempt whose status holds the error text. A polled condition then
  // just stays false, and a failed comparison prints the reason.
  LoginAttempt Current(const std::string& id) {
    Result<LoginAttempt> a = manager_->Login(ctx_, id);
    return a.ok() ? *a : LoginAttempt{.status = "lookup failed: " + a.error().Message()};
  }

  // The order matters: home_ is built from dir_, and members are destroyed in reverse, so the
  // manager goes before the directory it works in.
  testsupport::TempDir dir_;
  const std::string home_ = dir_.Join(".quorvel-pluvo/runtime/agents/pi");
  Context ctx_;
  std::unique_ptr<Manager> manager_;
};

// Takes one home from signed out to signed in and back. Creating the marker file is enough to
// change the next answer, so the status comes from the home and not from the manager's memory.
TEST_F(PiAccountTest, StatusAndSignOutSeeOnlyThePassedEnvironment) {
  Result<AccountStatus> status = manager_->Account(ctx_);
  PLUVO_ASSERT_OK(status);
  EXPECT_EQ(status->status, "loggedOut");
  EXPECT_FALSE(status->available);
  EXPECT_EQ(status->pi_home, home_);
  EXPECT_EQ(status->pi_version, "0.73.1");
  // Comparing the whole text pins the field order and the omissions: email and planType vanish
  // when empty, while available and shared are written even when false.
  EXPECT_EQ(json::Marshal(*status), R"({"status":"loggedOut","available":false,"piHome":")" +
                                        home_ + R"(","piVersion":"0.73.1","shared":false})");
  EXPECT_TRUE(std::filesystem::is_directory(home_ + "/account-work"));
  // Masked to the nine permission bits, the home must be exactly 0700; one bit for group or others
  // fails.
  EXPECT_EQ(std::filesystem::status(home_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // What pi's extension saw: the passed names the test has, the three of the manager and
  // the two pi adds itself; never the sidecar token.
  nlohmann::json env = nlohmann::json::parse(ReadFile(home_ + "/env-status.json"));
  // Whole sets are compared, so an extra name fails just as a missing one does.
  std::set<std::string> names;
  for (auto& [k, v] : env.items()) names.insert(k);
  std::set<std::string> expected = {"PI_CODING_AGENT_DIR", "QUORVEL_PI_AUTH_ACTION", "PI_OFFLINE",
                                    "PI_CODING_AGENT", "PI_SKIP_VERSION_CHECK"};
  // These names are expected only if the test process has them, which keeps the check independent
  // of the machine it runs on.
  for (const char* name : {"HOME", "USERPROFILE", "PATH", "TMPDIR", "TEMP", "SystemRoot",
                           "HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY"}) {
    if (::getenv(name) != nullptr) expected.insert(name);
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(env["PI_CODING_AGENT_DIR"], home_);
  EXPECT_EQ(env["QUORVEL_PI_AUTH_ACTION"], "status");
  EXPECT_EQ(env["PI_OFFLINE"], "1");

  // Signed in: available unless the availability resolver says otherwise.
  std::ofstream(home_ + "/signed-in") << "1";
  status = manager_->Account(ctx_);
  PLUVO_ASSERT_OK(status);
  EXPECT_EQ(status->status, "loggedIn");
  EXPECT_TRUE(status->available);
  // Starts false so that a resolver that is never called fails the check below.
  bool asked_signed_in = false;
  // The resolver answers false for a signed-in account, the opposite of the default, so the result
  // shows that its answer wins.
  Rebuild({.availability = [&](const Context&, bool signed_in) {
    asked_signed_in = signed_in;
    return false;
  }});
  status = manager_->Account(ctx_);
  PLUVO_ASSERT_OK(status);
  EXPECT_TRUE(asked_signed_in);
  EXPECT_FALSE(status->available);
  EXPECT_EQ(manager_->Revision(), 0u);  // reads leave the revision alone

  status = manager_->Logout(ctx_);
  PLUVO_ASSERT_OK(status);
  EXPECT_EQ(status->status, "loggedOut");
  EXPECT_FALSE(std::filesystem::exists(home_ + "/signed-in"));
  // The rebuilt manager began at 0; the sign-out's start makes it 1 and its end 2.
  EXPECT_EQ(manager_->Revision(), 2u);
  EXPECT_EQ(nlohmann::json::parse(ReadFile(home_ + "/env-logout.json"))["QUORVEL_PI_AUTH_ACTION"],
            "logout");
}

// Without a plug-in, reading the account still succeeds with an ordinary signed-out status, but
// beginning a sign-in is an error. The absent runs.log shows that pi never ran.
TEST_F(PiAccountTest, WithoutAPluginNothingStarts) {
  Rebuild({.plugin_available = [] { return false; }});
  Result<AccountStatus> status = manager_->Account(ctx_);
  PLUVO_ASSERT_OK(status);
  EXPECT_EQ(status->status, "loggedOut");
  EXPECT_EQ(status->pi_home, home_);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/runs.log"));

  Result<LoginAttempt> begun = manager_->BeginLogin(ctx_, {.force_browser = true});
  EXPECT_TRUE(Is(begun.error(), ErrUnavailable()));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/runs.log"));

  // A plug-in that cannot be taken for the sign-in refuses it too.
  Rebuild({.plugin_available = [] { return true; },
           .plugin_admission = []() -> Result<Manager::Release> {
             return Error("Agent service is unavailable or ambiguous");
           }});
  begun = manager_->BeginLogin(ctx_, {.force_browser = true});
  // The caller can match ErrUnavailable whatever message the hook gave.
  EXPECT_TRUE(Is(begun.error(), ErrUnavailable()));

  // With no program configured, even a status read is an error, unlike the signed-out answer given
  // when only the plug-in is absent.
  Manager unconfigured("", home_, "");
  EXPECT_TRUE(Is(unconfigured.Account(ctx_).error(), ErrUnavailable()));
}

TEST_F(PiAccountTest, BrowserSignInWithPastedInput) {
  Scenario(R"({"login":"input"})");
  // Goes up on admission and down on release, so it shows how many holds are outstanding. Atomic
  // because the sign-in outlives the request that began it and may release from another thread.
  std::atomic<int> plugin_uses = 0;
  Rebuild({.plugin_admission = [&]() -> Result<Manager::Release> {
    ++plugin_uses;
    return Manager::Release([&] { --plugin_uses; });
  }});
  Result<LoginAttempt> begun = manager_->BeginLogin(ctx_);
  PLUVO_ASSERT_OK(begun);
  EXPECT_TRUE(std::regex_match(begun->login_id, std::regex("pi-login-[0-9a-f]{16}")))
      << begun->login_id;
  EXPECT_EQ(begun->status, "pending");
  const std::string id = begun->login_id;
  // BeginLogin can answer as soon as the address is known, before the extension asks for input, so
  // the request has to be waited for.
  PLUVO_ASSERT_EVENTUALLY(Current(id).input_required);
  LoginAttempt waiting = Current(id);
  EXPECT_EQ(waiting.auth_url, "https://auth.example.test/authorize?state=s1");
  EXPECT_EQ(waiting.input_prompt, kInputPrompt);
  EXPECT_EQ(plugin_uses, 1);

  // A second begin while pending answers the same attempt and starts no second pi.
  Result<LoginAttempt> again = manager_->BeginLogin(ctx_);
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->login_id, id);
  EXPECT_EQ(Runs("login"), 1);

  // Refused inputs leave the request outstanding.
  struct Bad {
    std::string id;
    std::string value;
  };
  // In turn: 16385 bytes, one over the limit; white space only; an unknown id; and the right id
  // with a leading blank, which shows that ids are matched exactly.
  for (const Bad& bad :
       {Bad{id, std::string(kMaxLoginInput + 1, 'x')}, Bad{id, " \t\n"},
        Bad{"pi-login-0000000000000000", "good-code"}, Bad{" " + id, "good-code"}}) {
    EXPECT_TRUE(Is(manager_->SubmitLoginInput(ctx_, bad.id, bad.value).error(), ErrInvalidInput()))
        << bad.id << " / " << bad.value.size();
  }
  EXPECT_TRUE(Current(id).input_required);

  Result<LoginAttempt> submitted = manager_->SubmitLoginInput(ctx_, id, "good-code");
  PLUVO_ASSERT_OK(submitted);
  EXPECT_FALSE(submitted->input_required);
  EXPECT_TRUE(submitted->input_prompt.empty());
  // Only one answer per request.
  EXPECT_TRUE(Is(manager_->SubmitLoginInput(ctx_, id, "good-code").error(), ErrInvalidInput()));

  PLUVO_ASSERT_EVENTUALLY_WITHIN(kSettle, Current(id).status == "completed");
  LoginAttempt done = Current(id);
  // The exact text shows that a settled attempt keeps no address, error or input request, as each
  // is omitted only when empty.
  EXPECT_EQ(json::Marshal(done),
            R"({"shared":false,"loginId":")" + id + R"(","status":"completed"})");
  EXPECT_EQ(ReadFile(home_ + "/input.txt"), "good-code");
  // Beginning and submitting leave the revision alone; only the settling moved it from 0 to 1.
  EXPECT_EQ(manager_->Revision(), 1u);
  // The plug-in may be released a little after the attempt reads "completed", hence the wait.
  PLUVO_EXPECT_EVENTUALLY(plugin_uses == 0);
  EXPECT_TRUE(Is(manager_->SubmitLoginInput(ctx_, id, "good-code").error(), ErrInvalidInput()));

  // Signed in now: a begin answers an existing sign-in without starting one.
  Result<LoginAttempt> existing = manager_->BeginLogin(ctx_);
  PLUVO_ASSERT_OK(existing);
  EXPECT_TRUE(std::regex_match(existing->login_id, std::regex("pi-existing-[0-9a-f]{16}")));
  EXPECT_EQ(existing->status, "completed");
  EXPECT_EQ(Runs("login"), 1);
  EXPECT_EQ(Current(existing->login_id).status, "completed");
  EXPECT_TRUE(Is(manager_->Login(ctx_, "pi-login-ffffffffffffffff").error(), ErrLoginNotFound()));
}

// The cases share one manager and home, so each also shows that a new sign-in can begin after a
// failed one. Two codes have their own message; a plain exit and a wrong code get the general one.
TEST_F(PiAccountTest, SignInsThatEndWithoutCompletingFail) {
  struct Case {
    std::string scenario;
    std::string input;  // pasted when the extension asks
    std::string error;
  };
  const Case cases[] = {
      {R"({"login":"exit"})", "", std::string(kLoginIncomplete)},
      {R"({"login":"fail","code":"callback_port_in_use"})", "",
       "ChatGPT 登录回调端口 1455 正被占用，请先取消其他应用中的未完成登录，再重试。"},
      {R"({"login":"fail","code":"device_id_unavailable"})", "",
       "无法读取或保存此安装的 ChatGPT 登录标识，请检查应用私有目录权限。"},
      {R"({"login":"input"})", "wrong-code", std::string(kLoginIncomplete)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    Scenario(c.scenario);
    Result<LoginAttempt> begun = manager_->BeginLogin(ctx_, {.force_browser = true});
    PLUVO_ASSERT_OK(begun);
    const std::string id = begun->login_id;
    if (!c.input.empty()) {
      PLUVO_ASSERT_EVENTUALLY(Current(id).input_required);
      // A wrong code is accepted here, because the manager checks only size, blankness and id. The
      // failure appears later, when the sign-in settles.
      PLUVO_ASSERT_OK(manager_->SubmitLoginInput(ctx_, id, c.input));
    }
    PLUVO_ASSERT_EVENTUALLY_WITHIN(kSettle, Current(id).status == "failed");
    LoginAttempt failed = Current(id);
    EXPECT_EQ(failed.error, c.error);
    EXPECT_TRUE(failed.auth_url.empty());
    EXPECT_FALSE(failed.input_required);
  }
}

TEST_F(PiAccountTest, AddressesThatAreNotPlainHttpsAreNeverShown) {
  struct Case {
    std::string url;
    bool valid;
  };
  for (const Case& c :
       {Case{"https://auth.example.test/authorize?x=1", true},
        Case{"HTTPS://auth.example.test/", true}, Case{"http://auth.example.test/", false},
        Case{"https://user:pw@auth.example.test/", false}, Case{"https:///path-only", false},
        Case{"javascript:alert(1)", false}, Case{"", false}}) {
    EXPECT_EQ(ValidAuthURL(c.url), c.valid) << c.url;
  }
  Scenario(R"({"login":"badurl"})");
  Result<LoginAttempt> begun = manager_->BeginLogin(ctx_);
  PLUVO_ASSERT_OK(begun);  // answered at the input request: no address counted before it
  EXPECT_TRUE(begun->input_required);
  EXPECT_TRUE(begun->auth_url.empty());
}

TEST_F(PiAccountTest, ForcedBeginCancelAndCloseEndTheSignInCanceled) {
  Scenario(R"({"login":"hang"})");
  Result<LoginAttempt> first = manager_->BeginLogin(ctx_);
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->auth_url, "https://auth.example.test/authorize?state=s1");

  Result<LoginAttempt> second = manager_->BeginLogin(ctx_, {.force_browser = true});
  PLUVO_ASSERT_OK(second);
  EXPECT_NE(second->login_id, first->login_id);
  // No wait is needed: the forced begin returns only after the earlier attempt has settled.
  EXPECT_EQ(Current(first->login_id).status, "canceled");
  EXPECT_EQ(second->status, "pending");

  // Only the pending attempt can be cancelled.
  EXPECT_TRUE(Is(manager_->CancelLogin(ctx_, first->login_id).error(), ErrLoginNotFound()));
  Result<LoginAttempt> canceled = manager_->CancelLogin(ctx_, second->login_id);
  PLUVO_ASSERT_OK(canceled);
  EXPECT_EQ(canceled->status, "canceled");
  EXPECT_TRUE(canceled->auth_url.empty());

  // A sign-out ends a pending sign-in as well.
  Result<LoginAttempt> third = manager_->BeginLogin(ctx_, {.force_browser = true});
  PLUVO_ASSERT_OK(third);
  PLUVO_ASSERT_OK(manager_->Logout(ctx_));
  EXPECT_EQ(Current(third->login_id).status, "canceled");

  Result<LoginAttempt> fourth = manager_->BeginLogin(ctx_, {.force_browser = true});
  PLUVO_ASSERT_OK(fourth);
  // Read only now, because the cancels and the sign-out above have already moved the revision.
  const uint64_t before = manager_->Revision();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(manager_->Close(ctx_));
  // The scenario never finishes by itself, so a quick return shows that Close ends the sign-in
  // instead of waiting out its ten-minute limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(manager_->Revision(), before + 1);
  EXPECT_TRUE(Is(manager_->Login(ctx_, fourth->login_id).error(), login::ErrClosing()));
  EXPECT_TRUE(Is(manager_->Account(ctx_).error(), login::ErrClosing()));
  EXPECT_FALSE(manager_->Close(ctx_));
}

TEST_F(PiAccountTest, ClosingSettlesThePendingSignInCanceled) {
  Scenario(R"({"login":"input"})");
  Result<LoginAttempt> begun = manager_->BeginLogin(ctx_);
  PLUVO_ASSERT_OK(begun);
  PLUVO_ASSERT_EVENTUALLY(Current(begun->login_id).input_required);
  // Leaves manager_ null, so TearDown skips it; held closes the manager once more when it is
  // destroyed.
  std::shared_ptr<Manager> held = std::move(manager_);
  // Login refuses once closing: the settling shows in the revision and the untouched account.
  const uint64_t before = held->Revision();
  EXPECT_FALSE(held->Close(ctx_));
  EXPECT_EQ(held->Revision(), before + 1);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/signed-in"));
}

TEST_F(PiAccountTest, WorkspaceAdmissionIsHeldWhileTheSignInRuns) {
  Scenario(R"({"login":"hang"})");
  std::atomic<int> uses = 0;
  Rebuild({.workspace_admission = [&](const Context&) -> Result<Manager::Release> {
    ++uses;
    return Manager::Release([&] { --uses; });
  }});
  Result<LoginAttempt> begun = manager_->BeginLogin(ctx_, {.force_browser = true});
  PLUVO_ASSERT_OK(begun);
  EXPECT_EQ(uses, 1);  // the sign-in's own, after the request's was released
  PLUVO_ASSERT_OK(manager_->CancelLogin(ctx_, begun->login_id));
  // CancelLogin may return before the sign-in's hold is released, so the count is polled.
  PLUVO_EXPECT_EVENTUALLY(uses == 0);

  Rebuild({.workspace_admission = [](const Context&) -> Result<Manager::Release> {
    return Error("workspace is switching");
  }});
  // The workspace hook's own message reaches the caller, whereas a refused plug-in admission is
  // answered as ErrUnavailable.
  EXPECT_EQ(manager_->Account(ctx_).error().Message(), "workspace is switching");
}

}  // namespace
}  // namespace pluvo::service::providerconnection::piaccount
