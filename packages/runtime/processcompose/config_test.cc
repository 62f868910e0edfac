/*
 * Checks the generated configuration at two levels: the probe conversion with its rounding
 * helpers, and whole files written by GenerateConfig into a temporary directory. The file tests
 * build their input with the Service helper, read the YAML back and compare it as JSON text with a
 * hand-written document. The failure test checks both the error text and what is left on disk,
 * since launch scripts are written service by service and the configuration comes last.
 */
#include "packages/runtime/processcompose/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/base/yaml.h"
#include "packages/runtime/processcompose/launch.h"

namespace pluvo::runtime::processcompose {
namespace {

using nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The first case sets no times, so only the threshold for the assumed 10 second period appears. In
// the second, 250 ms rounds up to 1 second, giving 60 / 1 + 2 = 62, and a 1200 ms timeout becomes
// 2. The third shows that brackets leave the host while the escaped "%20" stays in the path.
TEST(ComposeProbeTest, ConvertsURLsAndPeriods) {
  struct Case {
    std::string url;
    std::chrono::nanoseconds initial_delay, period, timeout;
    ordered_json expected;
  } cases[] = {
      {"http://localhost:8188",
       {},
       {},
       {},
       {{"http_get", {{"host", "localhost"}, {"port", 8188}, {"path", "/"}, {"scheme", "http"}}},
        {"failure_threshold", 8}}},
      {"https://127.0.0.1/health?x=1",
       seconds(30),
       milliseconds(250),
       milliseconds(1200),
       {{"http_get",
         {{"host", "127.0.0.1"}, {"port", 443}, {"path", "/health?x=1"}, {"scheme", "https"}}},
        {"initial_delay_seconds", 30},
        {"period_seconds", 1},
        {"timeout_seconds", 2},
        {"failure_threshold", 62}}},
      {"http://[::1]:9000/a%20b",
       {},
       seconds(5),
       milliseconds(500),
       {{"http_get", {{"host", "::1"}, {"port", 9000}, {"path", "/a%20b"}, {"scheme", "http"}}},
        {"period_seconds", 5},
        {"timeout_seconds", 1},
        {"failure_threshold", 14}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<ordered_json> probe = ToComposeProbe(c.url, c.initial_delay, c.period, c.timeout);
    PLUVO_ASSERT_OK(probe);
    // Comparing the dumped text makes the order of the keys count as well as their values.
    EXPECT_EQ(probe->dump(), c.expected.dump());
  }
  // Twenty digits do not fit in int64_t, so the port parse reports a range error.
  EXPECT_FALSE(ToComposeProbe("http://host:99999999999999999999/", {}, {}, {}).ok());

  // 7 does not divide 60 evenly (8 + 2 = 10), and 61 divides to 0, leaving just the 2.
  const std::pair<int64_t, int64_t> thresholds[] = {{0, 8}, {1, 62}, {5, 14}, {7, 10}, {61, 2}};
  for (auto [period, threshold] : thresholds) {
    EXPECT_EQ(ReadinessFailureThreshold(period), threshold) << period;
  }
  EXPECT_EQ(DurationSeconds(milliseconds(-5)), 0);
  EXPECT_EQ(DurationSeconds(milliseconds(1000)), 1);
  EXPECT_EQ(DurationSeconds(milliseconds(1001)), 2);
}

// Leaves log_path unset, so GenerateConfig derives it from the name. The probe sets only a URL;
// its times stay at their defaults, and the expected document therefore shows no seconds.
ResolvedService Service(std::string name, std::vector<std::string> depends_on = {},
                        std::string restart = "", bool probed = false) {
  ResolvedService service;
  service.name = name;
  service.command = {.executable = "/usr/bin/python3",
                     .args = {"-m", "http.server"},
                     .cwd = "/srv/" + name,
                     .env = {{"PORT", "80"}}};
  service.depends_on = std::move(depends_on);
  service.restart = std::move(restart);
  if (probed) service.readiness = HTTPProbe{.url = "http://127.0.0.1:8080/ready"};
  return service;
}

// The three services cover the restart values "on-failure", "always" and "no", a dependency with a
// probe and one without, and a custom log path beside derived ones.
TEST(GenerateConfigTest, WritesEveryServiceInNameOrder) {
  testsupport::TempDir dir;
  const std::string custom_log = dir.Join("elsewhere.log");
  std::map<std::string, ResolvedService> services = {
      {"web", Service("web", {"db", "cache"}, "on-failure")},
      {"db", Service("db", {}, "always", true)},
      {"cache", Service("cache", {}, "no")},
  };
  services["cache"].log_path = custom_log;
  // One byte over 8 MiB must round up, hence the 9 for max_size_mb below.
  Result<GeneratedConfig> generated = GenerateConfig(services, dir.path(), 8 * 1024 * 1024 + 1);
  PLUVO_ASSERT_OK(generated);
  EXPECT_EQ(generated->path, dir.Join("process-compose.yaml"));
  EXPECT_EQ(generated->log_paths,
            (std::map<std::string, std::string>{
                {"cache", custom_log}, {"db", dir.Join("db.log")}, {"web", dir.Join("web.log")}}));
  struct stat st;
  ASSERT_EQ(::stat(generated->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ifstream in(generated->path);
  std::stringstream text;
  text << in.rdbuf();
  Result<yaml::Node> root = yaml::Parse(text.str());
  PLUVO_ASSERT_OK(root);
  ASSERT_NE(root->Find("version"), nullptr);
  // Written without quotes, 0.5 would be read back as a number; the kind shows that the writer
  // kept it a string.
  EXPECT_EQ(root->Find("version")->kind, yaml::NodeKind::kString);

  // Builds the part shared by all processes and appends the extra keys in the order given. That
  // order must match GenerateConfig's: depends_on, availability, readiness_probe.
  auto process = [&](const std::string& name, ordered_json extra) {
    ordered_json p = {
        {"command", "'" + LaunchScriptPath(dir.path(), name) + "'"},
        {"working_dir", "/srv/" + name},
        {"log_configuration",
         {{"rotation", {{"max_size_mb", 9}, {"max_backups", 1}, {"max_age_days", 7}}}}},
        {"log_location", generated->log_paths[name]},
        {"is_dotenv_disabled", true},
        {"is_template_disabled", true},
    };
    for (auto& [key, value] : extra.items()) p[key] = value;
    return p;
  };
  // "web" lists db before cache, yet its depends_on block is sorted. "cache" has restart "no" and
  // so gets no availability block.
  const ordered_json expected = {
      {"version", "0.5"},
      {"is_strict", true},
      {"is_tui_disabled", true},
      {"disable_env_expansion", true},
      {"ordered_shutdown", true},
      {"processes",
       {{"cache", process("cache", ordered_json::object())},
        {"db",
         process(
             "db",
             {{"availability", {{"restart", "always"}}},
              {"readiness_probe",
               {{"http_get",
                 {{"host", "127.0.0.1"}, {"port", 8080}, {"path", "/ready"}, {"scheme", "http"}}},
                {"failure_threshold", 8}}}})},
        {"web", process("web", {{"depends_on",
                                 {{"cache", {{"condition", "process_started"}}},
                                  {"db", {{"condition", "process_healthy"}}}}},
                                {"availability", {{"restart", "on_failure"}}}})}}},
  };
  EXPECT_EQ(yaml::ToJSON(*root).dump(2), expected.dump(2));
  for (const char* name : {"cache", "db", "web"}) {
    EXPECT_TRUE(std::filesystem::exists(LaunchScriptPath(dir.path(), name))) << name;
  }
}

TEST(GenerateConfigTest, FailuresNameTheService) {
  testsupport::TempDir dir;
  // "api" sorts before "web", so its script is already on disk when the bad variable name stops
  // the run.
  std::map<std::string, ResolvedService> services = {{"api", Service("api")},
                                                     {"web", Service("web")}};
  services["web"].command.env["BAD-NAME"] = "x";
  Result<GeneratedConfig> generated = GenerateConfig(services, dir.path(), 0);
  ASSERT_FALSE(generated.ok());
  EXPECT_EQ(generated.error().Message(),
            "write service \"web\" launch script: invalid environment variable name "
            "\"BAD-NAME\"");
  EXPECT_TRUE(std::filesystem::exists(LaunchScriptPath(dir.path(), "api")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("process-compose.yaml")));

  services["web"] = Service("web");
  // SplitHostPort accepts an unclosed bracket without an error, so this failure has to come from
  // ParseURL.
  services["web"].readiness = HTTPProbe{.url = "http://[::1"};
  generated = GenerateConfig(services, dir.path(), 0);
  ASSERT_FALSE(generated.ok());
  // A prefix check: the wrapped cause may change its wording, but the service name must lead the
  // message.
  EXPECT_EQ(generated.error().Message().rfind("service \"web\" readiness: ", 0), 0u)
      << generated.error().Message();
}

}  // namespace
}  // namespace pluvo::runtime::processcompose
