/*
 * Runs GenerateWithProvider against a scripted provider while CapturedLog stands in as the process
 * logger, then checks the returned result and the JSON lines written. The fixtures carry
 * recognisable marker strings in their sensitive fields, so a leak shows up as a plain substring
 * match. Since the default logger is process-wide state, a CapturedLog has to exist before the
 * call and puts the previous logger back when it goes out of scope. The pair builder and the JSON
 * conversion are also tested on their own, without a captured log.
 */
#include "services/server/internal/service/generation/calllog/provider_call.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::generation::calllog {
namespace {

using nlohmann::ordered_json;

// A provider that answers with a fixed result and remembers the request it was given.
class ScriptedProvider : public generationengine::Provider {
 public:
  // Takes a whole Result, so a test can script success with a Response or failure with an Error.
  explicit ScriptedProvider(Result<generationengine::Response> answer)
      : answer_(std::move(answer)) {}
  Result<generationengine::Response> Generate(const Context&,
                                              const generationengine::Request& request) override {
    // Recorded before answering, so a test can show that the provider received the real prompt
    // although the log holds only its size.
    seen_prompt = request.prompt;
    return answer_;
  }
  Result<generationengine::Response> Get(const Context&, const std::string&) override {
    return answer_;
  }
  std::string Name() const override { return "scripted-provider"; }

  std::string seen_prompt;

 private:
  Result<generationengine::Response> answer_;
};

// Sends the process logger's records, as the JSON lines the server writes, into a list for
// the test's lifetime.
class CapturedLog {
 public:
  // The previous logger is saved before the new one is installed, otherwise the destructor would
  // have nothing to restore. The handler's lambda captures this, so the object must stay at one
  // address while installed; the mutex member already rules out copying.
  CapturedLog() : previous_(log::Default()) {
    log::SetDefault(log::Logger(log::NewJSONHandler(
        [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.emplace_back(line);
          return Error();
        },
        log::kDebug)));
  }
  // Runs before the members are destroyed, so the default logger stops pointing at lines_ and mu_
  // while they still exist.
  ~CapturedLog() { log::SetDefault(previous_); }

  // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  log::Logger previous_;
  // Mutable so that the const Lines() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Every identity field has a different value, so two swapped pairs would fail the order test. The
// prompt, the data URI payload and the URL signature are the markers searched for in the log
// lines.
generationengine::Request LoggedRequest() {
  generationengine::Request request;
  request.kind = "image";
  request.route_id = "route-1";
  request.family_id = "fam";
  request.version_id = "v1";
  request.provider = "acme";
  request.project_id = "proj-1";
  request.provider_session_id = "ps-1";
  request.model = "model-x";
  request.prompt = "PROMPT TEXT";
  request.reference_urls = {"data:image/png;base64,AAAA",
                            "https://s3.example.com/b/r.png?X-Amz-Signature=SIGVALUE"};
  return request;
}

// The top-level keys of a JSON line in order, repeats included (a parsed object keeps one).
std::vector<std::string> TopLevelKeys(const std::string& line) {
  // Collected during parsing, because the finished object can no longer show that "provider" came
  // twice.
  std::vector<std::string> keys;
  ordered_json whole = ordered_json::parse(
      line, [&](int depth, ordered_json::parse_event_t event, ordered_json& parsed) {
        // Keys of the outermost object are reported at depth 1; those inside "request" or
        // "response" come deeper and are passed over.
        if (depth == 1 && event == ordered_json::parse_event_t::key) {
          keys.push_back(parsed.get<std::string>());
        }
        // True keeps the parsed element, so the result is still the full object for the check
        // below.
        return true;
      });
  EXPECT_TRUE(whole.is_object()) << line;
  return keys;
}

// Compares rendered key=value text, which pins the order as well as the values: the first
// "provider" is the implementation's name, the second the request's.
TEST(GenerationProviderLogArgsTest, BasePairsInOrderWithProviderTwice) {
  ScriptedProvider provider{generationengine::Response{}};
  log::Attrs attrs = GenerationProviderLogArgs(provider, "plugin", "task-1", LoggedRequest());
  std::vector<std::string> got;
  for (const log::Attr& attr : attrs) got.push_back(attr.key + "=" + attr.value.Text());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "provider=scripted-provider", "action=plugin", "task_id=task-1", "kind=image",
                     "project_id=proj-1", "provider_session_id=ps-1", "route_id=route-1",
                     "family_id=fam", "version_id=v1", "provider=acme", "model=model-x"}));
}

TEST(GenerateWithProviderTest, SuccessLogsStartedAndCompletedWithSanitisedForms) {
  generationengine::Response answer;
  answer.id = "r-1";
  answer.status = "completed";
  answer.text = "GENERATED TEXT";
  generationengine::Asset asset;
  asset.kind = "image";
  asset.url = "https://cdn.example.com/out.png?Signature=OUTSIG";
  asset.base64 = "INLINEBASE64";
  answer.assets = {asset};
  ScriptedProvider provider(answer);
  // Must be in place before the call, since GenerateWithProvider fetches the default logger when
  // it starts.
  CapturedLog captured;

  auto got =
      GenerateWithProvider(Context::Background(), provider, "plugin", "task-1", LoggedRequest());
  EXPECT_THAT(got, testsupport::IsOkAndHolds(answer));
  EXPECT_EQ(provider.seen_prompt, "PROMPT TEXT");

  std::vector<std::string> lines = captured.Lines();
  // Asserted rather than expected, because the lines are indexed below.
  ASSERT_EQ(lines.size(), 2u);
  // Both lines are searched for all the markers, so text escaping under an unexpected key is
  // caught too.
  for (const std::string& line : lines) {
    for (const char* hidden :
         {"PROMPT TEXT", "GENERATED TEXT", "INLINEBASE64", "SIGVALUE", "OUTSIG", "AAAA"}) {
      EXPECT_EQ(line.find(hidden), std::string::npos) << hidden << " in " << line;
    }
  }
  ordered_json started = ordered_json::parse(lines[0]);
  ordered_json completed = ordered_json::parse(lines[1]);
  EXPECT_EQ(started["level"], "INFO");
  EXPECT_EQ(started["msg"], kProviderRequestStarted);
  EXPECT_EQ(completed["level"], "INFO");
  EXPECT_EQ(completed["msg"], kProviderRequestCompleted);
  EXPECT_TRUE(started.contains("request"));
  EXPECT_FALSE(started.contains("duration_ms"));
  EXPECT_TRUE(completed.contains("duration_ms"));
  // Only the type is checked, as the elapsed time varies from run to run.
  EXPECT_TRUE(completed["duration_ms"].is_number_integer());
  EXPECT_FALSE(completed.contains("request"));
  EXPECT_TRUE(completed.contains("response"));

  // Lists are logged as groups keyed by position.
  const ordered_json& data_uri = started["request"]["reference_urls"]["0"];
  EXPECT_EQ(data_uri["value"], "data:image/png;base64,<omitted>");
  // The payload "AAAA" has 4 characters, which decode to 3 bytes. The prompt_bytes and text_bytes
  // figures below are the lengths of "PROMPT TEXT" (11) and "GENERATED TEXT" (14).
  EXPECT_EQ(data_uri["base64_chars"], 4);
  EXPECT_EQ(data_uri["estimated_data_bytes"], 3);
  EXPECT_EQ(started["request"]["reference_urls"]["1"]["value"], "https://s3.example.com/b/r.png");
  EXPECT_EQ(started["request"]["prompt_bytes"], 11);
  EXPECT_EQ(completed["response"]["assets"]["0"]["url"], "https://cdn.example.com/out.png");
  EXPECT_EQ(completed["response"]["text_bytes"], 14);
}

// The sentinel is wrapped with %w, so Is() finding it in the returned error shows that the chain
// came through intact, not just the message.
TEST(GenerateWithProviderTest, FailureLogsWarnAndReturnsTheProvidersError) {
  const Error refused = Sentinel("provider refused", ErrorKind::kUnavailable);
  ScriptedProvider provider(Errorf("calling acme: %w", refused));
  CapturedLog captured;

  auto got =
      GenerateWithProvider(Context::Background(), provider, "plugin", "task-2", LoggedRequest());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), refused));
  EXPECT_EQ(got.error().Message(), "calling acme: provider refused");

  std::vector<std::string> lines = captured.Lines();
  ASSERT_EQ(lines.size(), 2u);
  ordered_json failed = ordered_json::parse(lines[1]);
  EXPECT_EQ(failed["level"], "WARN");
  EXPECT_EQ(failed["msg"], kProviderRequestFailed);
  EXPECT_EQ(failed["error"], "calling acme: provider refused");
  // Read from the raw line to see both "provider" keys. The failed record's own pairs come last,
  // after the logger's time, level and msg and the identity pairs.
  EXPECT_EQ(
      TopLevelKeys(lines[1]),
      (std::vector<std::string>{"time", "level", "msg", "provider", "action", "task_id", "kind",
                                "project_id", "provider_session_id", "route_id", "family_id",
                                "version_id", "provider", "model", "duration_ms", "error"}));
}

// One message carries three kinds of secret: a signed query, a JSON api_key member and a bearer
// token.
TEST(GenerateWithProviderTest, FailureLogsTheProvidersErrorWithoutItsSecrets) {
  const std::string message =
      "acme: GET https://x/y?X-Amz-Signature=abc returned 401: "
      R"({"error":"denied","api_key":"key-777"} for Authorization: Bearer sk-123)";
  ScriptedProvider provider{Error(message)};
  CapturedLog captured;

  auto got =
      GenerateWithProvider(Context::Background(), provider, "plugin", "task-3", LoggedRequest());
  ASSERT_FALSE(got.ok());
  // The caller still receives the full message; the redaction touches the log line alone.
  EXPECT_EQ(got.error().Message(), message);

  std::vector<std::string> lines = captured.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Only the second line is searched, since the started record is written before the error exists.
  for (const char* hidden : {"abc", "sk-123", "key-777"}) {
    EXPECT_EQ(lines[1].find(hidden), std::string::npos) << hidden << " in " << lines[1];
  }
  // Comparing the whole text also shows what must survive: the host and path, the 401 status and
  // the "denied" reason.
  EXPECT_EQ(ordered_json::parse(lines[1])["error"],
            "acme: GET https://x/y returned 401: "
            R"({"error":"denied","api_key":"[redacted]"} for Authorization: [redacted])");
}

// Covers the dropped null "b", list positions as keys, and the largest uint64_t, which a signed
// conversion would spoil.
TEST(LogValueFromJSONTest, ObjectsAndListsBecomeGroupsWithoutNulls) {
  log::Value got = LogValueFromJSON(
      ordered_json::parse(R"({"a":1,"b":null,"c":["x",true,2.5],"d":{"e":18446744073709551615}})"));
  EXPECT_EQ(got.Text(), "[a=1 c=[0=x 1=true 2=2.5] d=[e=18446744073709551615]]");
}

}  // namespace
}  // namespace pluvo::service::generation::calllog
