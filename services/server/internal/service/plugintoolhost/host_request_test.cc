/*
 * Pins down, with two case tables, which requests decode and which paths are accepted. Refusals
 * are compared by their message text, so rewording an error breaks these tests. The trace in each
 * loop names the failing row.
 */
#include "services/server/internal/service/plugintoolhost/host_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/plugintoolhost/host_records.h"

namespace pluvo::service::plugintoolhost {
namespace {

TEST(HostRequestTest, DecodesExactlyOneValueOfTheRecord) {
  struct Case {
    std::string name;
    std::string request;
    std::string error;  // empty: accepted
  };
  // The oversized row is 1048576 spaces plus two characters. The size check runs before parsing,
  // so it gets the size error although its JSON is well formed.
  const Case cases[] = {
      {"plain", R"({"source":"out","parent":"a"})", ""},
      {"white space after", "{\"source\":\"out\"}\n\t ", ""},
      {"empty", "", "invalid host request size"},
      {"over 1 MiB", std::string(1 << 20, ' ') + "{}", "invalid host request size"},
      {"trailing value", R"({"source":"out"}{"source":"x"})", "invalid host request"},
      {"trailing text", R"({"source":"out"} x)", "invalid host request"},
      {"extra field", R"({"source":"out","mode":"0777"})", "invalid host request"},
      {"wrong type", R"({"source":7})", "invalid host request"},
      {"not json", "source=out", "invalid host request"},
      {"array", R"(["out"])", "invalid host request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishRequest request;
    Error err = DecodeHostRequest(json::Raw(c.request), &request);
    if (c.error.empty()) {
      PLUVO_EXPECT_OK(err);
      EXPECT_EQ(request.source, "out");
    } else {
      EXPECT_EQ(err.Message(), c.error);
    }
  }
  // Exactly at the bound is still a request.
  std::string padded = R"({"source":"out"})";
  // The record has 16 characters, so 1048560 spaces bring it to 1048576, the largest size
  // accepted.
  padded.append((1 << 20) - padded.size(), ' ');
  PublishRequest request;
  PLUVO_EXPECT_OK(DecodeHostRequest(json::Raw(padded), &request));
}

TEST(HostRequestTest, RelativePathsStayBelowTheirDirectory) {
  struct Case {
    std::string path;
    std::string want;  // empty: refused
  };
  // Inner ".." steps are fine while the path stays inside: "a/../../x" is refused because it
  // amounts to "../x". The NUL row gives its length, since a plain literal would end at "a" and be
  // accepted.
  const Case cases[] = {
      {"a/b.png", "a/b.png"},
      {"./a//b/../c.png", "a/c.png"},
      {".", "."},
      {"", ""},
      {"/etc/passwd", ""},
      {"..", ""},
      {"../x", ""},
      {"a/../../x", ""},
      {std::string("a\0b", 3), ""},
      {"a\nb", ""},
      {"a\rb", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> got = LocalPath(c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), "path must be relative to the authorized work directory");
    } else {
      EXPECT_THAT(got, testsupport::IsOkAndHolds(c.want));
    }
  }
}

}  // namespace
}  // namespace pluvo::service::plugintoolhost
