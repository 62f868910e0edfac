/*
 * Tests range parsing and HTTP dates directly, and ServeContent through a real server and client
 * on the loopback address. Most of the served cases share the 20-byte body and validators from
 * MakeContent, so expected offsets can be counted off kBody. Two tests swap the reader: one
 * streams from a descriptor, the other fails on purpose.
 */
#include "packages/httpserver/serve_content.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/httpserver/testing/test_server.h"

namespace pluvo::httpserver {
namespace {

using testing::TestServer;

const std::string kBody = "0123456789abcdefghij";  // 20 bytes
// A fixed time, Tue, 14 Nov 2023 22:13:20 GMT, so that the formatted text can be written out in
// the date test.
const Time kModified = Time::FromUnix(1700000000);

// Content with both validators set, so each condition header has something to compare with; tests
// replace single fields for other cases.
Content MakeContent() {
  Content content;
  content.size = static_cast<int64_t>(kBody.size());
  content.modified = kModified;
  content.etag = "\"v1\"";
  content.content_type = "video/mp4";
  // Appends as the read_at contract asks. ServeContent keeps offset and length inside the 20
  // bytes, so substr returns exactly what was asked for.
  content.read_at = [](int64_t offset, size_t length, std::string* out) {
    out->append(kBody.substr(static_cast<size_t>(offset), length));
    return Error();
  };
  return content;
}

TEST(ParseRangeTest, ResolvesOneRangeAgainstTheSize) {
  struct Case {
    std::string header;
    RangeResult result;
    int64_t start, length;
  };
  // All against a size of 20. "bytes=-50" is longer than the content and gives all of it, while
  // "bytes=20-" starts just past the last position, 19, and cannot be satisfied.
  const std::vector<Case> cases = {
      {"bytes=0-4", RangeResult::kRange, 0, 5},
      {"bytes=5-", RangeResult::kRange, 5, 15},
      {"bytes=-3", RangeResult::kRange, 17, 3},
      {"bytes=-50", RangeResult::kRange, 0, 20},
      {"bytes=10-999", RangeResult::kRange, 10, 10},
      {"bytes=20-", RangeResult::kUnsatisfiable, 0, 0},
      {"bytes=-0", RangeResult::kUnsatisfiable, 0, 0},
      {"bytes=5-2", RangeResult::kNone, 0, 0},
      {"bytes=0-1,4-5", RangeResult::kNone, 0, 0},
      {"items=0-1", RangeResult::kNone, 0, 0},
      {"bytes=a-b", RangeResult::kNone, 0, 0},
  };
  for (const Case& c : cases) {
    ByteRange range;
    EXPECT_EQ(ParseRange(c.header, 20, &range), c.result) << c.header;
    // The other results leave the range untouched, so there is nothing to compare.
    if (c.result == RangeResult::kRange) {
      EXPECT_EQ(range.start, c.start) << c.header;
      EXPECT_EQ(range.length, c.length) << c.header;
    }
  }
}

TEST(HTTPDateTest, RoundTrips) {
  EXPECT_EQ(FormatHTTPDate(kModified), "Tue, 14 Nov 2023 22:13:20 GMT");
  std::optional<Time> back = ParseHTTPDate("Tue, 14 Nov 2023 22:13:20 GMT");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Unix(), kModified.Unix());
  // Text that is no date gives an empty optional, which the condition checks treat as an absent
  // header.
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
}

// Each case sends one set of headers and checks the status, the body and Content-Range together.
// An empty content_range means the header must be absent or empty, as for a whole answer.
TEST(ServeContentTest, AnswersRangesAndConditions) {
  TestServer server([](Request& req, ResponseWriter& w) {
    if (Error err = ServeContent(req, w, MakeContent())) w.WriteHeader(500);
  });
  httplib::Client client("127.0.0.1", server.port());
  struct Case {
    std::string name;
    httplib::Headers headers;
    int status;
    std::string body;
    std::string content_range;
  };
  const std::string modified = FormatHTTPDate(kModified);
  // Older than kModified: content changed since then, so If-Modified-Since gives 200 and
  // If-Unmodified-Since gives 412.
  const std::string earlier = FormatHTTPDate(Time::FromUnix(1600000000));
  const std::vector<Case> cases = {
      {"whole", {}, 200, kBody, ""},
      {"range", {{"Range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/20"},
      {"suffix", {{"Range", "bytes=-4"}}, 206, "ghij", "bytes 16-19/20"},
      {"outside", {{"Range", "bytes=30-"}}, 416, "", "bytes */20"},
      {"several ranges are served whole", {{"Range", "bytes=0-1,3-4"}}, 200, kBody, ""},
      {"etag matches", {{"If-None-Match", "\"v1\""}}, 304, "", ""},
      {"weak etag matches", {{"If-None-Match", "W/\"v1\", \"v9\""}}, 304, "", ""},
      {"etag differs", {{"If-None-Match", "\"v0\""}}, 200, kBody, ""},
      {"not modified since", {{"If-Modified-Since", modified}}, 304, "", ""},
      {"modified since", {{"If-Modified-Since", earlier}}, 200, kBody, ""},
      {"if-match fails", {{"If-Match", "\"v2\""}}, 412, "", ""},
      {"unmodified-since fails", {{"If-Unmodified-Since", earlier}}, 412, "", ""},
      {"if-range current",
       {{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}},
       206,
       "0",
       "bytes 0-0/20"},
      {"if-range stale", {{"Range", "bytes=0-0"}, {"If-Range", "\"v0\""}}, 200, kBody, ""},
      {"if-range date", {{"Range", "bytes=1-1"}, {"If-Range", modified}}, 206, "1", "bytes 1-1/20"},
  };
  for (const Case& c : cases) {
    auto res = client.Get("/file", c.headers);
    // An assertion and not an expectation, because the lines below dereference the result.
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->body, c.body) << c.name;
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range) << c.name;
    // The other answers carry fewer headers: 304 has the validators but no Accept-Ranges, and 412
    // and 416 have neither.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes") << c.name;
      EXPECT_EQ(res->get_header_value("ETag"), "\"v1\"") << c.name;
      EXPECT_EQ(res->get_header_value("Last-Modified"), modified) << c.name;
      EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4") << c.name;
    }
  }
  // HEAD announces the length GET would send, but no body follows.
  auto head = client.Head("/file");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->get_header_value("Content-Length"), "20");
  EXPECT_EQ(head->body, "");
}

// Covers ReadFromFile and the piece loop: 300000 bytes take two rounds, 262144 and then 37856.
TEST(ServeContentTest, StreamsLargeFilesFromADescriptor) {
  char path[] = "/tmp/serve_content_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The open descriptor keeps the data alive without a name, so nothing stays in /tmp even if an
  // assertion ends the test early.
  unlink(path);
  std::string data;
  // The pattern repeats every 26 bytes, and 262144 is not a multiple of 26 (12 remain), so a
  // second piece read from the wrong place, such as offset 0, would not match.
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  TestServer server([fd, size = data.size()](Request& req, ResponseWriter& w) {
    // Without a tag or a time, no validators are sent and only the range can change the answer.
    Content content{.size = static_cast<int64_t>(size), .read_at = ReadFromFile(fd)};
    if (Error err = ServeContent(req, w, content)) w.WriteHeader(500);
  });
  httplib::Client client("127.0.0.1", server.port());
  auto whole = client.Get("/f");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, data);
  // Starts at 299990 of 300000, so the last 10 bytes come back, read from an offset far into the
  // file.
  auto tail = client.Get("/f", {{"Range", "bytes=299990-"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, data.substr(299990));
  close(fd);
}

// The handler can still choose its own status after ServeContent returned an error, because the
// first read failed before anything went out.
TEST(ServeContentTest, AReadFailureBeforeTheHeadLeavesTheAnswerToTheCaller) {
  TestServer server([](Request& req, ResponseWriter& w) {
    Content content = MakeContent();
    // Fails on the first call, after ServeContent has set status 200 and its headers.
    content.read_at = [](int64_t, size_t, std::string*) { return Errorf("disk gone"); };
    if (Error err = ServeContent(req, w, content)) {
      w.WriteHeader(503);
      w.Write(err.Message()).Ignore();
    }
  });
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Get("/f");
  ASSERT_TRUE(res);
  // A 503 here shows that the prepared 200 was withdrawn and not sent ahead of the handler's
  // answer.
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "disk gone");
  EXPECT_EQ(res->get_header_value("Content-Range"), "");
}

}  // namespace
}  // namespace pluvo::httpserver
