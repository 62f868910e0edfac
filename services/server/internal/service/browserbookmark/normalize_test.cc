/*
 * Pins the accepted forms and the exact refusal messages of the title and address rules. Tables of
 * inputs go straight through the two functions, with no database or service, and each case is
 * traced so that a failure names its input.
 */
#include "services/server/internal/service/browserbookmark/normalize.h"

#include <gtest/gtest.h>

#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/browserbookmark/bookmark.h"

namespace pluvo::service::browserbookmark {
namespace {

// Appends whole units, so a multi-byte character is not cut.
std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(BookmarkNormalizeTest, TitlesAreTrimmedAndCountedInCodePoints) {
  EXPECT_THAT(NormalizeTitle("  Docs \n"), testsupport::IsOkAndHolds(std::string("Docs")));
  // This character takes three bytes in UTF-8, so a limit counted in bytes would refuse 120 of
  // them.
  EXPECT_THAT(NormalizeTitle(Repeat("画", 120)), testsupport::IsOkAndHolds(Repeat("画", 120)));
  // One code point over the limit, then two values with nothing left after trimming.
  for (const std::string& bad : {Repeat("画", 121), std::string(" \t "), std::string()}) {
    SCOPED_TRACE(bad);
    Result<std::string> got = NormalizeTitle(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), ErrInvalidBrowserBookmark));
    EXPECT_EQ(got.error().Message(),
              "invalid browser bookmark: title must contain 1-120 characters");
  }
}

// Covers what changes (scheme and host case, default port, empty path) beside what must survive:
// other ports, path and query case, the fragment and percent escapes.
TEST(BookmarkNormalizeTest, AddressesTakeOneComparableForm) {
  const struct {
    const char* raw;
    const char* want;
  } cases[] = {
      {"HTTPS://Example.COM:443", "https://example.com/"},
      {"https://example.com", "https://example.com/"},
      {"  https://example.com/  ", "https://example.com/"},
      {"http://Example.com:80/a", "http://example.com/a"},
      {"http://example.com:443/", "http://example.com:443/"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"https://[::1]:443", "https://[::1]/"},
      {"http://[FE80::1]:8080/x", "http://[fe80::1]:8080/x"},
      {"https://example.com/Path/?Q=1#Frag", "https://example.com/Path/?Q=1#Frag"},
      {"https://example.com/a%20b", "https://example.com/a%20b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_THAT(NormalizeHTTPURL(c.raw, false), testsupport::IsOkAndHolds(std::string(c.want)));
  }
}

TEST(BookmarkNormalizeTest, RefusedAddressesSayWhy) {
  const std::string kNotHTTP = "invalid browser bookmark: url must be an HTTP or HTTPS address";
  const std::string kRequired =
      "invalid browser bookmark: url is required and must not exceed 4096 bytes";
  // message refers to one of the two strings above, which live until the end of the test.
  const struct {
    std::string raw;
    const std::string& message;
  } cases[] = {
      {"https://user:pw@example.com/", kNotHTTP},
      {"https://user@example.com/", kNotHTTP},
      {"ftp://example.com/", kNotHTTP},
      {"/relative/path", kNotHTTP},
      {"example.com", kNotHTTP},
      {"https:///nohost", kNotHTTP},
      {"http:opaque", kNotHTTP},
      {"https://exa mple.com/", kNotHTTP},
      {"", kRequired},
      {"   ", kRequired},
      {"https://example.com/" + std::string(4096, 'a'), kRequired},
  };
  for (const auto& c : cases) {
    // Shortened because the last address is longer than 4096 bytes and would flood the failure
    // output.
    SCOPED_TRACE(c.raw.substr(0, 60));
    Result<std::string> got = NormalizeHTTPURL(c.raw, false);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), ErrInvalidBrowserBookmark));
    EXPECT_EQ(got.error().Message(), c.message);
  }
  // The same kind of blank value that is refused above passes once allow_empty is set.
  EXPECT_THAT(NormalizeHTTPURL("  ", true), testsupport::IsOkAndHolds(std::string()));
}

}  // namespace
}  // namespace pluvo::service::browserbookmark
