/*
 * Table-driven checks that free text (session ids, tool names, directory names, timestamps) turns
 * into text fit for one path element. The tables pair raw input with an exact result, while a
 * second pass over awkward inputs checks only the rules that must hold whatever the answer is. The
 * month tests need no fixed clock, because they read the local month just before and just after
 * the call.
 */
#include "services/server/internal/service/workspacepaths/path_names.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::workspacepaths {
namespace {

// The fallback is used when value cleans to nothing, and it is trimmed too: "   " with "  session
// " gives "session". When the fallback is empty as well, the expected text is "ungrouped".
struct SegmentCase {
  std::string value;
  std::string fallback;
  std::string want;
};

TEST(AssetPathSegmentTest, GivesOneSafeSegment) {
  const SegmentCase cases[] = {
      {"a+b%2Fc", "session", "a-b-c"},  // decoded first: "a b/c"
      {"..", "", "ungrouped"},
      {"%zz", "session", "zz"},  // a broken escape keeps the text
      {"  abc  ", "session", "abc"},
      {"", "session", "session"},
      {"   ", "  session  ", "session"},
      {"../../etc/passwd", "x", "etc-passwd"},
      {"a\\b", "x", "a-b"},
      {"%2e%2e%2f", "x", "x"},  // "../" after decoding
      {"会话 1", "x", "1"},
      {"a::b", "x", "a-b"},
      {"run.v2_final", "x", "run.v2_final"},
      {"-.-", "", "ungrouped"},
  };
  for (const SegmentCase& c : cases) {
    EXPECT_EQ(AssetPathSegment(c.value, c.fallback), c.want) << c.value;
  }
}

// Several inputs hide their separators as %2F or %5c, so a check made only before decoding would
// miss them.
TEST(AssetPathSegmentTest, NeverLeavesSeparatorsOrDotSegments) {
  const std::string hostile[] = {"/", "//", "%2F..%2F..", "..%5c..", ".\\.", "a/./b", "%00/x"};
  for (const std::string& value : hostile) {
    std::string segment = AssetPathSegment(value, "session");
    EXPECT_EQ(segment.find('/'), std::string::npos) << value;
    EXPECT_EQ(segment.find('\\'), std::string::npos) << value;
    EXPECT_NE(segment, ".") << value;
    EXPECT_NE(segment, "..") << value;
    EXPECT_FALSE(segment.empty()) << value;
  }
}

TEST(StudioDirNamesTest, ToolAndGenerationNames) {
  // Stricter than AssetPathSegment: letters become lowercase, and dots and underscores turn into
  // hyphens, so "a__b" gives "a-b".
  const std::pair<std::string, std::string> tools[] = {
      {"Comfy.UI", "comfy-ui"}, {"  Image Upscale!! ", "image-upscale"},
      {"!!", "unknown-tool"},   {"", "unknown-tool"},
      {"a__b", "a-b"},          {"工具", "unknown-tool"},
  };
  for (const auto& [tool, want] : tools) EXPECT_EQ(StudioToolDirName(tool), want) << tool;

  // A kind that cleans to nothing leaves the bare "generation", without a leading hyphen.
  const std::pair<std::string, std::string> kinds[] = {
      {"Image", "image-generation"}, {" text ", "text-generation"},
      {"VIDEO", "video-generation"}, {"Voice Clone", "voice-clone-generation"},
      {"!!", "generation"},          {"", "generation"},
  };
  for (const auto& [kind, want] : kinds) EXPECT_EQ(StudioGenerationDirName(kind), want) << kind;
}

TEST(FallbackWorkspaceIDTest, CleansTheLastElement) {
  EXPECT_EQ(FallbackWorkspaceID("/home/u/My Studio"), "workspace-my-studio");
  EXPECT_EQ(FallbackWorkspaceID("/"), "workspace-workspace");
  EXPECT_EQ(FallbackWorkspaceID("/data/工作区"), "workspace-workspace");
  // The trailing slash does not make the last element empty, and the dot survives, unlike in tool
  // names.
  EXPECT_EQ(FallbackWorkspaceID("/data/Shows.2024/"), "workspace-shows.2024");
}

std::string CurrentLocalMonth() {
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char buf[16];
  ::strftime(buf, sizeof buf, "%Y-%m", &local);
  return buf;
}

TEST(RunMonthTest, UsesTheTimesOwnOffset) {
  EXPECT_EQ(RunMonth("2024-12-31T23:30:00-02:00"), "2024-12");  // January 2025 in UTC
  EXPECT_EQ(RunMonth("2025-01-01T00:30:00+01:00"), "2025-01");  // December 2024 in UTC
  EXPECT_EQ(RunMonth(" 2024-03-05T10:00:00.123456789Z "), "2024-03");
}

TEST(RunMonthTest, FallsBackToTheCurrentLocalMonth) {
  for (const char* text : {"", "  ", "yesterday", "2024-13-01T00:00:00Z"}) {
    // The month can turn between two clock reads. With before "2024-05" and after "2024-06",
    // either answer is right.
    std::string before = CurrentLocalMonth();
    std::string got = RunMonth(text);
    std::string after = CurrentLocalMonth();
    EXPECT_TRUE(got == before || got == after) << text << " gave " << got;
  }
}

}  // namespace
}  // namespace pluvo::service::workspacepaths
