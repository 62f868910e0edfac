// A CLI plug-in's sign-in through the real executable, reading only what the settings page
// reads. The workspace holds an official CLI plug-in as an earlier catalog install left it;
// its package bundles a vendor command-line tool (a small script standing in for the remote
// vendor's CLI) that prints a verification address and a user code, waits for the user to
// approve in the browser and then reports the signed-in account. The user's approval or
// refusal is a file the tool looks for in its home directory.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/time_text.h"
#include "packages/generationengine/pluginrpc/host_compat.h"
#include "packages/generationengine/pluginrpc/manifest_fixtures.h"
#include "services/server/cmd/pluvo-server/testing/serve_child.h"
#include "services/server/internal/service/pluginstore/host_platform.h"
#include "services/server/internal/service/pluginstore/installation.h"

namespace pluvo::cmd::cli_signin {
namespace {

namespace fs = std::filesystem;
namespace rpc = generationengine::pluginrpc;
namespace mp = ::pluvo::service::pluginstore;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::Child;
using testing::ExitCodeAfterSignal;

constexpr char kAPIKeys[] = "/api/v1/settings/api-keys";
constexpr char kVerificationURL[] = "https://acme.example/activate";
constexpr char kUserCode[] = "QWER-7351";
// What the vendor's tool prints that must never reach a client.
constexpr char kDeviceSecret[] = "dsec-91f0c27ab4e6d853";
constexpr char kAccessToken[] = "acme-at-5c2e0b71f94d";
constexpr char kAccount[] = "acct-31c9";

// The vendor's command-line tool. It keeps its sign-in in ~/.acme-cli: "approved" (holding
// the account) or "denied" is the user's answer in the browser, "offline" makes every
// network step fail, "credentials" is the signed-in session.
constexpr char kVendorCLI[] = R"PY(#!/usr/bin/python3
import os
import sys
import time

STATE = os.path.join(os.environ["HOME"], ".acme-cli")
URL = "https://acme.example/activate"
CODE = "QWER-7351"
SECRET = "dsec-91f0c27ab4e6d853"
TOKEN = "acme-at-5c2e0b71f94d"


def path(name):
    return os.path.join(STATE, name)


def fail(message, code=1):
    sys.stderr.write("error: " + message + "\n")
    sys.exit(code)


def answered():
    if os.path.exists(path("denied")):
        fail("access denied by the user")
    if not os.path.exists(path("approved")):
        return False
    with open(path("approved")) as f:
        account = f.read().strip()
    with open(path("credentials"), "w") as f:
        f.write(account + "\n" + TOKEN + "\n")
    print("Logged in as " + account)
    print("access token: " + TOKEN, flush=True)
    return True


def prompt():
    if os.path.exists(path("offline")):
        fail("cannot reach acme.example", 2)
    print("Open " + URL + " and enter the code " + CODE, flush=True)


args = sys.argv[1:]
os.makedirs(STATE, exist_ok=True)
if args == ["login", "--device"]:
    prompt()
    print("device secret: " + SECRET, flush=True)
elif args[:2] == ["login", "--poll"]:
    if args[2:] != [SECRET]:
        fail("unknown device secret", 3)
    if not answered():
        print("authorization pending", flush=True)
elif args == ["login"]:
    prompt()
    deadline = time.time() + 60
    while not answered():
        if time.time() > deadline:
            fail("timed out waiting for authorization")
        time.sleep(0.05)
elif args == ["whoami"]:
    if not os.path.exists(path("credentials")):
        fail("not logged in")
    with open(path("credentials")) as f:
        print("account: " + f.readline().strip())
elif args == ["logout"]:
    if os.path.exists(path("credentials")):
        os.remove(path("credentials"))
else:
    fail("unknown command")
)PY";

// The plug-in's executable: one request per process, answered by driving the bundled tool.
// The device secret travels only in the private state the host keeps between steps.
constexpr char kPluginAdapter[] = R"PY(#!/usr/bin/python3
import json
import os
import re
import subprocess
import sys

CLI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "acme-cli")
PROMPT = re.compile(r"^Open (\S+) and enter the code (\S+)$")


def reply(**fields):
    fields.setdefault("protocol", 1)
    fields.setdefault("error", "")
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def done(setup):
    reply(done=True, setup=setup)


def failed(run):
    message = (run.stderr or "").strip() or "acme-cli failed"
    reply(done=True, error=message,
          failure={"code": "acme-cli_login", "message": message, "reason": "authentication"})


def cli(*args):
    return subprocess.run([CLI, *args], capture_output=True, text=True)


def challenge(text):
    for line in text.splitlines():
        match = PROMPT.match(line.strip())
        if match:
            return match.group(1), match.group(2)
    return None


request = json.loads(sys.stdin.readline())
method = request.get("method")
if method == "setup.inspect":
    run = cli("whoami")
    if run.returncode != 0:
        done({"status": {"state": "login_required", "message": "Not signed in"}})
    else:
        account = run.stdout.strip().split("account: ", 1)[1]
        done({"status": {"state": "ready", "message": "Signed in to Acme",
                         "accountLabel": account}, "accountKey": account})
elif method == "auth.start":
    run = cli("login", "--device")
    if run.returncode != 0:
        failed(run)
    else:
        url, code = challenge(run.stdout)
        secret = run.stdout.split("device secret: ", 1)[1].split()[0]
        done({"login": {"Complete": False, "VerificationURL": url, "UserCode": code},
              "privateState": {"secret": secret}})
elif method == "auth.poll":
    run = cli("login", "--poll", request.get("privateState", {}).get("secret", ""))
    if run.returncode != 0:
        failed(run)
    else:
        complete = "Logged in as " in run.stdout
        done({"login": {"Complete": complete, "VerificationURL": "", "UserCode": ""}})
elif method == "auth.run" and os.path.exists(os.path.join(os.environ["HOME"], ".acme-cli",
                                                          "adapter-broken")):
    reply(done=True, error="acme adapter lost its tool")
elif method == "auth.run":
    proc = subprocess.Popen([CLI, "login"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    for line in proc.stdout:
        found = challenge(line)
        if found:
            reply(challenge={"VerificationURL": found[0], "UserCode": found[1]})
    proc.stdout.close()
    stderr = proc.stderr.read()
    proc.wait()
    if proc.returncode != 0:
        failed(subprocess.CompletedProcess(proc.args, proc.returncode, "", stderr))
    else:
        done({})
elif method == "auth.logout":
    cli("logout")
    done({})
else:
    reply(done=True, error="unsupported method " + str(method))
)PY";

// An official CLI integration whose sign-in is the given login service.
rpc::Manifest AcmeManifest(const std::string& service) {
  const std::string authentication = service == "device-login@1" ? "device" : "interactive";
  rpc::Manifest m = rpc::testing::LocalImageProvider();
  m.id = "quorvel.acme-cli";
  m.host_integration = "acme-cli";
  m.platform = std::string(mp::kHostPlatform);
  m.arch = std::string(mp::kHostArch);
  m.entrypoint = "bin/acme";
  m.executables = {"bin/acme-cli"};
  rpc::Descriptor& d = *m.generation;
  d.id = "acme-cli";
  d.remote_setup = true;
  d.synchronous = false;
  d.async_state_version = 1;
  d.authentication = authentication;
  d.setup_rules.clear();
  d.fields.clear();
  d.credentials = {{.id = "acme-cli",
                    .label = "Acme",
                    .description = "Acme account",
                    .credential_kind = "oauth",
                    .local_cli = true}};
  d.catalog.routes = {rpc::testing::ImageRoute("acme-cli.image")};
  d.catalog.routes[0].adapter = "plugin-rpc";
  d.catalog.routes[0].provider = "acme-cli";
  d.catalog.routes[0].async = true;
  d.catalog.routes[0].auth_keys = {"acme-cli"};
  d.catalog.providers[0].id = "acme-cli";
  d.queue_policy = rpc::QueuePolicy{.scope = "plugin", .max_concurrent = 2};
  d.route_queue_policies = {{"acme-cli.image", {.limit_mode = "limited", .max_concurrent = 1}}};
  d.host_services = rpc::HostServicesDeclaration{
      .cli = rpc::CLIHostServices{.login = {.service = service,
                                            .credential_id = "acme-cli",
                                            .identity_key = "generation.acme-cli.identity"},
                                  .profile = {.service = "user-cli-profile@1"}}};
  m.contributions->image =
      modelplugins::pluginapi::GenerationContribution{.service = "plugin-rpc@1",
                                                      .provider_id = "acme-cli",
                                                      .catalog_source = "generation@1",
                                                      .asynchronous = true};
  m.ui->provider_id = "acme-cli";
  m.ui->credential_ids = {"acme-cli"};
  m.ui->auth.kind = authentication;
  m.ui->actions = std::vector<std::string>{"login", "logout"};
  m.ui->fields = std::vector<rpc::UIField>{};
  m.requires_ = rpc::RequirementsFor(&d, &*m.contributions, {});
  return m;
}

void WriteFile(const fs::path& path, const std::string& text, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

class CliSignInJourneyTest : public testing::ServeTest {
 protected:
  // The package directory and lifecycle record a catalog install leaves in the workspace.
  void InstallOfficialPackage(const std::string& service) {
    const rpc::Manifest manifest = AcmeManifest(service);
    const Error invalid = manifest.Validate(/*official=*/true);
    ASSERT_FALSE(invalid) << invalid.Message();
    const fs::path package =
        fs::path(Workspace()) / ".quorvel-pluvo" / "model-plugins" / manifest.id;
    const fs::perms executable = fs::perms::owner_all;
    WriteFile(package / "bin" / "acme", kPluginAdapter, executable);
    WriteFile(package / "bin" / "acme-cli", kVendorCLI, executable);
    WriteFile(package / "manifest.json", ::pluvo::json::MarshalChecked(manifest).value_or("{}"),
              fs::perms::owner_read);
    mp::Installation record;
    record.lifecycle_version = mp::kLifecycleVersion;
    record.manifest = manifest;
    record.source = std::string(mp::kSourceOfficial);
    record.installed_at = Time::Now();
    record.state = std::string(mp::kStatePending);
    record.mode = std::string(mp::kModeEnabled);
    record.files = {"manifest.json", "bin/acme", "bin/acme-cli"};
    Result<std::string> encoded = mp::EncodeInstallation(record);
    ASSERT_TRUE(encoded.ok()) << encoded.error().Message();
    WriteFile(package / "installation.json", *encoded,
              fs::perms::owner_read | fs::perms::owner_write);
  }

  std::unique_ptr<Child> Start() {
    auto child =
        std::make_unique<Child>(std::vector<std::string>{"--workspace", Workspace()}, Env());
    port_ = BannerPort(*child);
    return child;
  }

  // Status and decoded body; every raw answer is kept for the secrets check.
  std::pair<int, json> Call(const std::string& method, const std::string& path,
                            const json& body = nullptr) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(90, 0);
    httplib::Result res =
        method == "GET" ? client.Get(path)
                        : client.Post(path, body.is_null() ? "" : body.dump(), "application/json");
    if (!res) return {0, nullptr};
    answers_.push_back(res->body);
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  // The user's answer in the browser, as the vendor's tool sees it. The tool polls for the
  // file, so it appears whole: a file seen between its creation and its write would read as
  // an empty account.
  void UserAnswers(const std::string& name, const std::string& text = "") {
    const fs::path state = fs::path(dir_) / "home" / ".acme-cli";
    const fs::path draft = state / ("." + name + ".draft");
    WriteFile(draft, text, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(draft, state / name);
  }

  json Provider() {
    auto [status, body] = Call("GET", kAPIKeys);
    EXPECT_EQ(status, 200) << body.dump();
    for (const json& p : body["data"]["providers"]) {
      if (p.value("id", "") == "acme-cli") return p;
    }
    return nullptr;
  }

  // Waits until the plug-in is ready and its sign-in is listed.
  void WaitForProvider(Child& serve) {
    json row;
    ASSERT_TRUE(pluvo::testsupport::Eventually([&] { return !(row = Provider()).is_null(); }, 20s))
        << Call("GET", "/api/v1/settings/model-plugins").second.dump().substr(0, 3000)
        << serve.Stderr();
  }

  std::pair<int, json> Begin() {
    std::string path(kAPIKeys);
    path.append("/acme-cli/login");
    return Call("POST", path);
  }
  std::pair<int, json> Check(const std::string& device_code) {
    return Call("POST", std::string(kAPIKeys) + "/acme-cli/login/check",
                {{"deviceCode", device_code}});
  }

  // Checks until the sign-in is no longer pending; the last answer.
  std::pair<int, json> CheckUntilSettled(const std::string& device_code) {
    std::pair<int, json> last;
    EXPECT_TRUE(pluvo::testsupport::Eventually(
        [&] {
          last = Check(device_code);
          return last.first != 200 || last.second["data"]["login"]["status"] != "pending";
        },
        20s))
        << last.second.dump();
    return last;
  }

  void ExpectNoSecretInAnyAnswer() {
    for (const std::string& answer : answers_) {
      EXPECT_EQ(answer.find(kDeviceSecret), std::string::npos) << answer;
      EXPECT_EQ(answer.find(kAccessToken), std::string::npos) << answer;
    }
  }

  int port_ = 0;
  std::vector<std::string> answers_;
};

TEST_F(CliSignInJourneyTest, TheChallengeTheToolPrintsLeadsToASignedInProvider) {
  const struct {
    std::string service;
    // A device sign-in drops its attempt once confirmed; a browser sign-in keeps answering
    // the outcome of its one operation.
    bool code_still_answers;
  } cases[] = {{"device-login@1", false}, {"interactive-login@1", true}};
  for (const auto& c : cases) {
    const std::string& service = c.service;
    SCOPED_TRACE(service);
    fs::remove_all(Workspace());
    fs::remove_all(fs::path(dir_) / "home" / ".acme-cli");
    ASSERT_NO_FATAL_FAILURE(InstallOfficialPackage(service));
    std::unique_ptr<Child> serve = Start();
    ASSERT_GT(port_, 0);
    ASSERT_NO_FATAL_FAILURE(WaitForProvider(*serve));

    json row = Provider();
    EXPECT_EQ(row["credentialKind"], "oauth") << row.dump();
    EXPECT_EQ(row["localCLI"], true) << row.dump();
    EXPECT_EQ(row["configured"], false) << row.dump();

    auto [begun, begin] = Begin();
    ASSERT_EQ(begun, 200) << begin.dump() << serve->Stderr();
    const json login = begin["data"]["login"];
    EXPECT_EQ(login["status"], "pending") << login.dump();
    EXPECT_EQ(login["verificationUri"], kVerificationURL) << login.dump();
    EXPECT_EQ(login["userCode"], kUserCode) << login.dump();
    const std::string code = login.value("deviceCode", "");
    EXPECT_EQ(code.rfind("plugin-login-", 0), 0u) << code;

    // Before the user has answered, a check still reads pending.
    auto [early, waiting] = Check(code);
    ASSERT_EQ(early, 200) << waiting.dump();
    EXPECT_EQ(waiting["data"]["login"]["status"], "pending") << waiting.dump();
    EXPECT_EQ(Provider()["configured"], false);

    UserAnswers("approved", kAccount);
    auto [checked, completed] = CheckUntilSettled(code);
    ASSERT_EQ(checked, 200) << completed.dump() << serve->Stderr();
    EXPECT_EQ(completed["data"]["login"]["status"], "completed") << completed.dump();
    json after;
    for (const json& p : completed["data"]["providers"]) {
      if (p.value("id", "") == "acme-cli") after = p;
    }
    EXPECT_EQ(after["configured"], true) << completed.dump();
    // A signed-in account has no key to show, not even masked.
    EXPECT_EQ(after.value("masked", ""), "") << after.dump();
    EXPECT_EQ(Provider()["configured"], true);

    auto [reused, again] = Check(code);
    if (c.code_still_answers) {
      EXPECT_EQ(reused, 200) << again.dump();
      EXPECT_EQ(again["data"]["login"]["status"], "completed") << again.dump();
    } else {
      EXPECT_GE(reused, 400) << again.dump();
    }

    auto [unknown, missing] = Call("POST", std::string(kAPIKeys) + "/nope/login");
    EXPECT_EQ(unknown, 404) << missing.dump();
    EXPECT_EQ(missing["message"], "api key provider not found");
    auto [unknown_check, missing_check] =
        Call("POST", std::string(kAPIKeys) + "/nope/login/check", {{"deviceCode", code}});
    EXPECT_EQ(unknown_check, 404) << missing_check.dump();
    EXPECT_EQ(missing_check["message"], "api key provider not found");

    ExpectNoSecretInAnyAnswer();
    EXPECT_EQ(serve->Stderr().find(kDeviceSecret), std::string::npos);
    EXPECT_EQ(serve->Stderr().find(kAccessToken), std::string::npos);
    EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 10s), 0);
  }
}

TEST_F(CliSignInJourneyTest, ASignInWhoseToolFailsAnswersTheFailure) {
  // The device sign-in hands on the tool's own words; the browser sign-in records one
  // failure of its own, which the settings page answers in those words: the user's to retry
  // when the tool refused the sign-in, the plug-in's when the plug-in itself failed.
  const std::string incomplete =
      "登录未完成，请确认原账号并重新登录 / Sign-in did not complete; confirm the original "
      "account and retry";
  const struct {
    std::string name;
    std::string service;
    std::string answer;  // the file the tool finds, before ("offline") or after the start
    int status;
    std::string message;
  } cases[] = {
      {"device: the tool cannot reach its service", "device-login@1", "offline", 400,
       "error: cannot reach acme.example"},
      {"device: the user refuses", "device-login@1", "denied", 400,
       "error: access denied by the user"},
      {"browser: the tool cannot reach its service", "interactive-login@1", "offline", 400,
       incomplete},
      {"browser: the user refuses", "interactive-login@1", "denied", 400, incomplete},
      {"browser: the plug-in fails", "interactive-login@1", "adapter-broken", 502, incomplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Workspace());
    fs::remove_all(fs::path(dir_) / "home" / ".acme-cli");
    ASSERT_NO_FATAL_FAILURE(InstallOfficialPackage(c.service));
    std::unique_ptr<Child> serve = Start();
    ASSERT_GT(port_, 0);
    ASSERT_NO_FATAL_FAILURE(WaitForProvider(*serve));

    std::pair<int, json> outcome;
    if (c.answer == "offline" || c.answer == "adapter-broken") {
      UserAnswers(c.answer);
      outcome = Begin();
    } else {
      auto [begun, begin] = Begin();
      ASSERT_EQ(begun, 200) << begin.dump() << serve->Stderr();
      UserAnswers(c.answer);
      outcome = CheckUntilSettled(begin["data"]["login"].value("deviceCode", ""));
    }
    EXPECT_EQ(outcome.first, c.status) << outcome.second.dump() << serve->Stderr();
    EXPECT_EQ(outcome.second.value("message", ""), c.message) << outcome.second.dump();
    EXPECT_EQ(outcome.second.dump().find("completed"), std::string::npos) << outcome.second.dump();
    EXPECT_EQ(Provider()["configured"], false);
    ExpectNoSecretInAnyAnswer();
    EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 10s), 0);
  }
}

}  // namespace
}  // namespace pluvo::cmd::cli_signin
