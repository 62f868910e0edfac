#include "packages/httpserver/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pluvo::httpserver {
namespace {

// Writes the events down as text: "begin name file type", "data" pieces joined, "end".
class EventLog final : public MultipartHandler {
 public:
  Error OnPartBegin(MultipartPartHeader part) override {
    flush();
    events.push_back("begin " + part.name + " " + part.filename.value_or("-") + " " +
                     (part.content_type.empty() ? "-" : part.content_type));
    return Error();
  }
  Error OnPartData(std::string_view bytes) override {
    data.append(bytes);
    return Error();
  }
  Error OnPartEnd() override {
    flush();
    events.push_back("end");
    return Error();
  }
  void flush() {
    if (!data.empty()) events.push_back("data " + data);
    data.clear();
  }

  std::vector<std::string> events;
  std::string data;
};

const std::string kMultipartBody =
    "preamble\r\n"
    "--b0\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename*=utf-8''%E5%9B%BE.png\r\n"
    "Content-Type: image/png\r\n"
    "\r\n"
    "ab\r\n--b0x stays\r\n--b\r\n"
    "--b0  \r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n"
    "\r\n"
    "hi\r\n"
    "--b0--\r\n"
    "epilogue --b0\r\n";

// Fed whole or byte by byte, the parts come out the same: a boundary text that is not
// followed by a line end, blanks or "--" is content.
TEST(MultipartParserTest, ReportsThePartsWhateverTheChunking) {
  const std::vector<std::string> want = {
      "begin file 图.png image/png", "data ab\r\n--b0x stays\r\n--b", "end",
      "begin note - -",               "data hi",                      "end"};
  for (size_t chunk : {kMultipartBody.size(), size_t{1}, size_t{7}}) {
    EventLog log;
    MultipartParser parser("b0", &log);
    for (size_t at = 0; at < kMultipartBody.size(); at += chunk) {
      ASSERT_FALSE(parser.Feed(std::string_view(kMultipartBody).substr(at, chunk))) << chunk;
    }
    EXPECT_TRUE(parser.Done());
    EXPECT_FALSE(parser.Finish());
    log.flush();
    EXPECT_EQ(log.events, want) << "chunk " << chunk;
  }
}

// File content full of line ends and near misses of the delimiter, fed in every piece
// size up to the whole: a carriage return one byte before a delimiter, one "-" where the
// closing "--" needs two, a boundary cut short at the end of a piece.
TEST(MultipartParserTest, FindsTheDelimiterAmongLineEndsAndLookalikes) {
  const std::string content = "\r\r\n\r\n-\r\n--\r\n--b\r\n--b0-x\r\n--b0x\r\r\r";
  const std::string body = "--b0\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n" +
                           content + "\r\n--b0--\r\n";
  for (size_t chunk = 1; chunk <= body.size(); ++chunk) {
    EventLog log;
    MultipartParser parser("b0", &log);
    for (size_t at = 0; at < body.size(); at += chunk) {
      ASSERT_FALSE(parser.Feed(std::string_view(body).substr(at, chunk))) << chunk;
    }
    EXPECT_TRUE(parser.Done()) << chunk;
    EXPECT_EQ(log.events, (std::vector<std::string>{"begin f a -", "data " + content, "end"}))
        << "chunk " << chunk;
  }
}

TEST(MultipartParserTest, RefusesBrokenBodiesAndStopsOnHandlerErrors) {
  struct Case {
    std::string label;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"cut short", "--b0\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nxx"},
      {"no disposition", "--b0\r\nContent-Type: text/plain\r\n\r\nx\r\n--b0--"},
      {"not form-data", "--b0\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--b0--"},
      {"header without colon", "--b0\r\nbroken\r\n\r\nx\r\n--b0--"},
      {"junk after boundary", "--b0 x\r\n"},
  };
  for (const Case& c : cases) {
    EventLog log;
    MultipartParser parser("b0", &log);
    Error err = parser.Feed(c.body);
    if (!err) err = parser.Finish();
    ASSERT_TRUE(err) << c.label;
    EXPECT_TRUE(Is(err, ErrMalformedMultipart())) << c.label << ": " << err.Message();
  }

  class Refusing final : public MultipartHandler {
   public:
    Error OnPartBegin(MultipartPartHeader) override { return Error("no parts wanted"); }
    Error OnPartData(std::string_view) override { return Error(); }
    Error OnPartEnd() override { return Error(); }
  } refusing;
  MultipartParser parser("b0", &refusing);
  Error err = parser.Feed(kMultipartBody);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no parts wanted");
}

TEST(MultipartBoundaryTest, ReadsOnlyFormDataBoundaries) {
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data; charset=x; boundary=\"a b\""), "a b");
  EXPECT_EQ(MultipartBoundary("multipart/mixed; boundary=abc"), "");
  EXPECT_EQ(MultipartBoundary("multipart/form-data"), "");
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'x')), "");
}

}  // namespace
}  // namespace pluvo::httpserver
