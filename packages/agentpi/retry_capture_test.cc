/*
 * The tests run RetryCapture against a real temporary directory. The fixture writes a
 * "capture.json" that authorises run r1 before each test, and a test then makes a capture, reports
 * retries to it and reads "retries.json" back as plain JSON. The file comes from the capture's own
 * writer thread, so Close has to come before the read; without it a test could see an older state
 * or no file. The request id check is tested on its own with a table of strings.
 */
#include "packages/agentpi/retry_capture.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/temp_dir.h"

namespace pluvo::agentpi::internal {
namespace {

namespace fs = std::filesystem;

class RetryCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { Authorise(R"({"schemaVersion":1,"scope":{"runId":"r1","projectId":"p"}})"); }
  void Authorise(const std::string& text) { std::ofstream(dir_.Join("capture.json")) << text; }
  std::unique_ptr<RetryCapture> Capture() {
    return RetryCapture::New(DebugCaptureConfig{dir_.path()}, "r1");
  }
  // Parses with exceptions off: a missing or broken file gives a discarded value, so a test fails
  // on its own is_object or size check instead of on a throw.
  nlohmann::json Retries() {
    std::ifstream in(dir_.Join("retries.json"));
    return nlohmann::json::parse(in, nullptr, false);
  }

  testsupport::TempDir dir_;
};

TEST(RetryRequestIDTest, OnlyNumbersAboveZeroWrittenPlainlyAreRequestIDs) {
  // The last id has twenty digits and is above 18446744073709551615, the largest unsigned 64-bit
  // number, so it is refused for its size although its form is right.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"request-1", true},       {"request-42", true},  {"request-0", false},
      {"request-01", false},     {"request-+1", false}, {"request--1", false},
      {"request-", false},       {"request-1a", false}, {"Request-1", false},
      {"request-99999999999999999999", false}};
  for (const auto& [id, valid] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ValidRequestID(id), valid);
  }
}

TEST_F(RetryCaptureTest, OnlyACaptureFileNamingThisRunAuthorisesACapture) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"another run id", [&] { Authorise(R"({"schemaVersion":1,"scope":{"runId":"r2"}})"); }},
      {"schema version 2", [&] { Authorise(R"({"schemaVersion":2,"scope":{"runId":"r1"}})"); }},
      {"not JSON", [&] { Authorise("{"); }},
      {"over 64 KiB",
       [&] {
         // The padding alone is 65536 bytes, which is exactly kMaxCaptureAuthBytes, and the JSON
         // around it takes the file over the bound. The text is well formed and names r1, so only
         // its length can be the reason for the refusal.
         Authorise(R"({"schemaVersion":1,"scope":{"runId":"r1"},"pad":")" +
                   std::string(64 << 10, 'x') + "\"}");
       }},
      {"a link to a good file",
       [&] {
         const std::string good = dir_.Join("good.json");
         std::ofstream(good) << R"({"schemaVersion":1,"scope":{"runId":"r1"}})";
         fs::remove(dir_.Join("capture.json"));
         fs::create_symlink(good, dir_.Join("capture.json"));
       }},
      {"no capture file", [&] { fs::remove(dir_.Join("capture.json")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first because the link case leaves a symbolic link here, and writing through it
    // would change good.json instead of making a plain file for the next case.
    fs::remove(dir_.Join("capture.json"));
    Authorise(R"({"schemaVersion":1,"scope":{"runId":"r1"}})");
    c.arrange();
    EXPECT_EQ(Capture(), nullptr);
  }
  EXPECT_EQ(RetryCapture::New(DebugCaptureConfig{"relative/dir"}, "r1"), nullptr);
  EXPECT_EQ(RetryCapture::New(std::nullopt, "r1"), nullptr);
  // A linked capture directory is refused even when the file inside would authorise.
  fs::remove(dir_.Join("capture.json"));
  fs::create_directories(dir_.Join("real"));
  std::ofstream(dir_.Join("real/capture.json")) << R"({"schemaVersion":1,"scope":{"runId":"r1"}})";
  fs::create_directory_symlink(dir_.Join("real"), dir_.Join("linked"));
  EXPECT_EQ(RetryCapture::New(DebugCaptureConfig{dir_.Join("linked")}, "r1"), nullptr);
  // The same directory reached without the link is accepted, which shows that the link alone
  // caused the refusal above.
  EXPECT_NE(RetryCapture::New(DebugCaptureConfig{dir_.Join("real")}, "r1"), nullptr);
}

TEST_F(RetryCaptureTest, RetriesMoveThroughTheirStatesAndTheLastWaitingOneIsInterrupted) {
  std::unique_ptr<RetryCapture> capture = Capture();
  ASSERT_NE(capture, nullptr);
  capture->Request("request-1");  // nothing waits yet
  capture->Start("request-1", 1, 500);
  capture->Request("request-1");  // the failed request itself
  capture->Request("request-2");
  // One millisecond above a day: the entry is kept with its attempt number and only its planned
  // delay is left out.
  capture->Start("request-2", 2, kMaxPlannedRetryDelayMS + 1);
  capture->End(/*cancelled=*/true);
  capture->Start("request-3", 1, std::nullopt);
  // The phase ends without a cancel while the retry still waits for its request, so the entry
  // becomes "unobserved" and gets no waitMs.
  capture->End(/*cancelled=*/false);
  capture->Start("request-4", 4, 1);  // beyond pi's three attempts
  capture->Start("request-0", 1, 1);  // not a request id
  // Both values sit on their upper bounds, attempt 3 and a delay of exactly a day, and both are
  // recorded. No request follows, so Close finds this entry waiting and makes it "interrupted".
  capture->Start("request-5", 3, kMaxPlannedRetryDelayMS);
  capture->Close();

  nlohmann::json file = Retries();
  ASSERT_TRUE(file.is_object()) << "retries.json was written";
  EXPECT_EQ(file["schemaVersion"], 1);
  EXPECT_EQ(file["runId"], "r1");
  EXPECT_EQ(file["partial"], true);
  // Six retries were announced; attempt 4 and "request-0" left no entry.
  ASSERT_EQ(file["entries"].size(), 4u);
  const nlohmann::json& started = file["entries"][0];
  EXPECT_EQ(started["retryOfRequestId"], "request-1");
  EXPECT_EQ(started["requestId"], "request-2");
  EXPECT_EQ(started["attempt"], 1);
  EXPECT_EQ(started["plannedDelayMs"], 500);
  // Only the type is checked, since the value depends on how fast the test runs.
  EXPECT_TRUE(started["waitMs"].is_number_integer());
  EXPECT_EQ(started["state"], "started");
  const nlohmann::json& cancelled = file["entries"][1];
  EXPECT_EQ(cancelled["state"], "cancelled");
  EXPECT_FALSE(cancelled.contains("plannedDelayMs")) << "a delay above a day is not recorded";
  EXPECT_FALSE(cancelled.contains("requestId"));
  EXPECT_TRUE(cancelled.contains("waitMs"));
  const nlohmann::json& unobserved = file["entries"][2];
  EXPECT_EQ(unobserved["state"], "unobserved");
  EXPECT_FALSE(unobserved.contains("waitMs"));
  EXPECT_FALSE(unobserved.contains("plannedDelayMs"));
  const nlohmann::json& interrupted = file["entries"][3];
  EXPECT_EQ(interrupted["state"], "interrupted");
  EXPECT_EQ(interrupted["plannedDelayMs"], kMaxPlannedRetryDelayMS);
  EXPECT_EQ(interrupted["attempt"], 3);
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".retries-", 0), std::string::npos)
        << "no temporary file is left";
  }
  struct stat st;
  ASSERT_EQ(::stat(dir_.Join("retries.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RetryCaptureTest, TheFiveHundredAndFirstRetryIsNotRecordedAndMarksThePartialFile) {
  std::unique_ptr<RetryCapture> capture = Capture();
  ASSERT_NE(capture, nullptr);
  // Round i retries request 2i-1 with request 2i, so round 1 pairs request-1 with request-2 and no
  // entry is left waiting at Close.
  for (int i = 1; i <= 500; ++i) {
    capture->Start("request-" + std::to_string(2 * i - 1), 1, 1);
    capture->Request("request-" + std::to_string(2 * i));
  }
  capture->Close();
  nlohmann::json file = Retries();
  ASSERT_EQ(file["entries"].size(), 500u);
  EXPECT_EQ(file["partial"], false) << "500 retries fit";

  // Without this the first capture's file could pass for the output of the second.
  fs::remove(dir_.Join("retries.json"));
  capture = Capture();
  for (int i = 1; i <= 501; ++i) {
    capture->Start("request-" + std::to_string(2 * i - 1), 1, 1);
    capture->Request("request-" + std::to_string(2 * i));
  }
  capture->Close();
  file = Retries();
  ASSERT_EQ(file["entries"].size(), 500u);
  EXPECT_EQ(file["partial"], true);
  // Entry 499 comes from round 500: 2 * 500 - 1 = 999. The retry of request-1001 is therefore the
  // one dropped, and the entries before it stay as they were.
  EXPECT_EQ(file["entries"][499]["retryOfRequestId"], "request-999");
  EXPECT_EQ(file["entries"][499]["state"], "started");
}

}  // namespace
}  // namespace pluvo::agentpi::internal
