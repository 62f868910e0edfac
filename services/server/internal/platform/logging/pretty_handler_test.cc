/*
 * Compares the console text of hand-built records with exact expected strings, mostly through one
 * table of cases run against Format. Small helpers fix the clock time and build the padding,
 * colours and usual request attributes, so each case states only what differs. Separate tests
 * cover escaping, cutting, derived handlers and the path through Handle to a writer, which is a
 * lambda that collects lines or fails.
 */
#include "services/server/internal/platform/logging/pretty_handler.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::platform::logging {
namespace {

using log::Attrs;
using namespace std::chrono_literals;

// 14:03:07.045 on the local clock, whatever the machine's zone.
Time LocalTimeAt(int hour, int minute, int second, int millis) {
  struct tm tm {};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 31;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving applies. The zero left by the
  // initialiser would claim standard time and could shift the hour.
  tm.tm_isdst = -1;
  // mktime reads the fields as local time, and the formatter converts back to local time, so the
  // printed clock is the same in whatever zone the test runs. The seconds are widened before
  // multiplying by 1000, and 45 then gives ".045".
  return Time::FromUnixMilli(static_cast<int64_t>(mktime(&tm)) * 1000 + millis);
}

// Every record built here carries the same time, which is why the expected lines can begin with
// the literal "14:03:07.045".
log::Record At(int level, std::string msg, Attrs attrs) {
  return log::Record{LocalTimeAt(14, 3, 7, 45), level, std::move(msg), std::move(attrs)};
}

std::string Pad(std::string s, size_t width) {
  // Taking the larger size keeps resize from cutting a long text. The width counts bytes here, so
  // a non-ASCII path needs its blanks written out by hand.
  s.resize(std::max(width, s.size()), ' ');
  return s;
}

// Repeats the handler's detail indent, which is local to its own source file and cannot be named
// from here.
const std::string kIndent(23, ' ');

std::string Esc(std::string_view code, std::string_view text) {
  return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

Attrs Request(std::string method, std::string path, log::Value status, Attrs more = {}) {
  Attrs a{{"method", method},
          {"path", path},
          {"status", status},
          {"duration_ms", 12},
          {"client_ip", "127.0.0.1"}};
  // Extra attributes follow the usual ones, so a repeated key would replace the default value, as
  // the table keeps the later one.
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

struct Case {
  const char* name;
  log::Record record;
  bool color;
  std::string want;
};

TEST(PrettyHandlerTest, FormatsGeneralAndRequestLines) {
  // The level is padded to five characters and followed by a two-blank gap, so "INFO" has three
  // blanks after it.
  const std::string req = "14:03:07.045  INFO   ";
  // The first two blanks are the column gap; the next two right-align "12ms" in its six columns.
  const std::string tail = "  " + std::string("  12ms") + "  127.0.0.1";
  // Several expectations rest on widths. A missing duration prints "-" after seven blanks: two for
  // the gap and five for the six-character column. The status "ok" stays uncoloured with colour on
  // and follows three blanks, two for the gap and one for padding. "OPTIONS" and the 71-character
  // path overrun their columns and shift what follows without being cut. "/资产" gets 61 blanks
  // because it counts as 3 characters. Where no client address is given, the line ends in the two
  // blanks of the last gap.
  std::vector<Case> cases = {
      {"plain message", At(log::kInfo, "server started", {}), false,
       "14:03:07.045  INFO   server started"},
      {"attributes sorted by key as detail lines",
       At(log::kWarn, "slow", {{"z", 1}, {"a", "x y"}, {"m", true}}), false,
       "14:03:07.045  WARN   slow\n" + kIndent + "a=x y\n" + kIndent + "m=true\n" + kIndent +
           "z=1"},
      {"later key overwrites earlier", At(log::kInfo, "m", {{"k", 1}, {"k", 2}}), false,
       "14:03:07.045  INFO   m\n" + kIndent + "k=2"},
      {"empty attribute skipped", At(log::kInfo, "m", {{"", ""}}), false, "14:03:07.045  INFO   m"},
      {"value kinds",
       At(log::kDebug, "v",
          {{"d", 1500ms},
           {"f", 0.25},
           {"g", log::Value::Group({{"a", 1}, {"b", "x"}})},
           {"u", uint64_t{7}}}),
       false,
       "14:03:07.045  DEBUG  v\n" + kIndent + "d=1.5s\n" + kIndent + "f=0.25\n" + kIndent +
           "g=[a=1 b=x]\n" + kIndent + "u=7"},
      {"stack only in the file", At(log::kError, "panic", {{"stack", "a\nb"}, {"x", 1}}), false,
       "14:03:07.045  ERROR  panic\n" + kIndent + "stack=<written to log file>\n" + kIndent +
           "x=1"},
      {"empty stack left out", At(log::kError, "panic", {{"stack", ""}}), false,
       "14:03:07.045  ERROR  panic"},
      {"level with offset", At(log::kInfo + 2, "m", {}), false, "14:03:07.045  INFO+2  m"},
      {"levels coloured", At(log::kError, "e", {}), true,
       "14:03:07.045  " + Esc("31", "ERROR") + "  e"},
      {"warn yellow", At(log::kWarn + 1, "w", {}), true,
       "14:03:07.045  " + Esc("33", "WARN+1") + "  w"},
      {"debug dim", At(log::kDebug, "d", {}), true, "14:03:07.045  " + Esc("2", "DEBUG") + "  d"},
      {"info cyan, padded inside the colour", At(log::kInfo, "i", {}), true,
       "14:03:07.045  " + Esc("36", "INFO ") + "  i"},
      {"request line", At(log::kInfo, "http request", Request("GET", "/api/v1/projects", 200)),
       false, req + "200  GET     " + Pad("/api/v1/projects", 64) + tail},
      {"request with text status and no duration",
       At(log::kInfo, "http request",
          {{"method", "PUT"}, {"path", "/x"}, {"status", "ok"}, {"client_ip", "::1"}}),
       true,
       "14:03:07.045  " + Esc("36", "INFO ") + "   ok  " + Esc("35", "PUT   ") + "  " +
           Pad("/x", 64) + "       -  ::1"},
      {"request with duration text",
       At(log::kInfo, "http request",
          {{"method", "GET"}, {"path", "/x"}, {"status", 204}, {"duration", 1500ms}}),
       false, req + "204  GET     " + Pad("/x", 64) + "    1.5s  "},
      {"request coloured", At(log::kError, "http request", Request("DELETE", "/api/v1/x", 503)),
       true,
       "14:03:07.045  " + Esc("31", "ERROR") + "  " + Esc("31", "503") + "  " +
           Esc("31", "DELETE") + "  " + Pad("/api/v1/x", 64) + tail},
      {"status 404 yellow, POST green", At(log::kWarn, "http request", Request("POST", "/a", 404)),
       true,
       "14:03:07.045  " + Esc("33", "WARN ") + "  " + Esc("33", "404") + "  " +
           Esc("32", "POST  ") + "  " + Pad("/a", 64) + tail},
      {"status 302 blue, other method cyan",
       At(log::kInfo, "http request", Request("OPTIONS", "/a", 302)), true,
       "14:03:07.045  " + Esc("36", "INFO ") + "  " + Esc("34", "302") + "  " +
           Esc("36", "OPTIONS") + "  " + Pad("/a", 64) + tail},
      {"404 with request id shows it",
       At(log::kWarn, "http request",
          Request("GET", "/api/v1/x", 404,
                  {{"request_id", "req-1"},
                   {"error", "项目不存在"},
                   {"error_kind", "not_found"},
                   {std::string(kHandlerErrorsKey), "Error #01: boom"}})),
       false,
       "14:03:07.045  WARN   404  GET     " + Pad("/api/v1/x", 64) + tail + "\n" + kIndent +
           "项目不存在\n" + kIndent + "handler_errors=Error #01: boom\n" + kIndent +
           "request_id=req-1"},
      {"200 with request id hides it",
       At(log::kInfo, "http request",
          Request("GET", "/api/v1/x", 200, {{"request_id", "req-1"}, {"other", "hidden"}})),
       false, req + "200  GET     " + Pad("/api/v1/x", 64) + tail},
      {"unusual message shown", At(log::kInfo, "request done", Request("GET", "/api/v1/x", 200)),
       false,
       req + "200  GET     " + Pad("/api/v1/x", 64) + tail + "\n" + kIndent + "msg=request done"},
      {"empty status gives a general line",
       At(log::kInfo, "http request", {{"method", "GET"}, {"path", "/"}, {"status", ""}}), false,
       "14:03:07.045  INFO   http request\n" + kIndent + "method=GET\n" + kIndent + "path=/\n" +
           kIndent + "status="},
      {"method and path with empty values still a request",
       At(log::kInfo, "http request", {{"method", ""}, {"path", ""}, {"status", 500}}), false,
       req + "500  " + Pad("", 6) + "  " + Pad("", 64) + "       -  "},
      {"long path not cut",
       At(log::kInfo, "http request", Request("GET", "/" + std::string(70, 'p'), 200)), false,
       req + "200  GET     /" + std::string(70, 'p') + tail},
      {"non-ASCII path aligned by characters",
       At(log::kInfo, "http request", Request("GET", "/资产", 200)), false,
       req + "200  GET     /资产" + std::string(61, ' ') + tail},
  };
  for (const Case& c : cases) {
    // An empty writer is fine because Format returns the text and writes nothing. The minimum
    // level plays no part either, as Format does not consult it.
    PrettyHandler h(nullptr, log::kDebug, c.color);
    // The case name is printed on a mismatch, and EXPECT lets the remaining cases still run.
    EXPECT_EQ(h.Format(c.record), c.want) << c.name;
  }
}

TEST(PrettyHandlerTest, ControlCharactersAreEscaped) {
  PrettyHandler h(nullptr, log::kDebug, false);
  // ESC ] starts a title sequence ended by BEL, and ESC [2J clears the screen. One sits in the
  // path column and the other in a detail line, so both places are covered.
  std::string out = h.Format(
      At(log::kInfo, "http request",
         Request("GET", "/x\x1b]0;pwned\x07", 404, {{"error", "bad\x1b[2Jthing\nnext line"}})));
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
  // The doubled backslash in the literal stands for one visible backslash, so this looks for the
  // escaped form and not for the control byte.
  EXPECT_NE(out.find("/x\\x1b]0;pwned\\x07"), std::string::npos) << out;
  // Line breaks of multi-line errors stay readable.
  EXPECT_NE(out.find("bad\\x1b[2Jthing\nnext line"), std::string::npos) << out;
  // The literal is split because a hex escape takes in every hex digit that follows: "\x9b1m" in
  // one piece would read the 1 as part of the number. The bytes c2 9b encode U+009B.
  std::string c1 = h.Format(At(log::kInfo,
                               "m\xc2\x9b"
                               "1m",
                               {}));
  EXPECT_EQ(c1, "14:03:07.045  INFO   m\\u009b1m");
}

TEST(PrettyHandlerTest, LongValuesAreCut) {
  PrettyHandler h(nullptr, log::kDebug, false);
  std::string out = h.Format(At(log::kInfo, "m", {{"body", std::string(100000, 'b')}}));
  // The limit sits far below the 100000 bytes put in, so it proves the cut without tying the test
  // to the exact bound.
  EXPECT_LT(out.size(), 20000u);
  EXPECT_NE(out.find("…[truncated "), std::string::npos);
}

TEST(PrettyHandlerTest, AttrsAndGroupsDerive) {
  PrettyHandler base(nullptr, log::kDebug, false);
  auto same = base.WithGroup("  ");
  // "pre" is attached after both groups are open, while "x" comes with the record; both end up
  // under "a.b". The intermediate handlers may go away at once, since each derived one is a full
  // copy.
  auto nested = base.WithGroup("a")->WithGroup("b")->WithAttrs({{"pre", 1}});
  log::Record r = At(log::kInfo, "m", {{"x", 2}});
  // Format is declared on PrettyHandler, while derivation returns the base handler type. The cast
  // holds because both derivation methods create a PrettyHandler.
  EXPECT_EQ(static_cast<PrettyHandler*>(same.get())->Format(r),
            "14:03:07.045  INFO   m\n" + kIndent + "x=2");
  EXPECT_EQ(static_cast<PrettyHandler*>(nested.get())->Format(r),
            "14:03:07.045  INFO   m\n" + kIndent + "a.b.pre=1\n" + kIndent + "a.b.x=2");
  // The base handler is unchanged by derivation.
  EXPECT_EQ(base.Format(r), "14:03:07.045  INFO   m\n" + kIndent + "x=2");
}

TEST(PrettyHandlerTest, HandleWritesLinesAtOrAboveItsLevel) {
  std::vector<std::string> lines;
  auto h = std::make_shared<PrettyHandler>(
      [&](std::string_view line) {
        // The view points into the handler's scratch text, so the line is copied to outlast the
        // call.
        lines.emplace_back(line);
        return Error();
      },
      log::kInfo, false);
  log::Logger logger(h);
  logger.Debug("hidden");
  logger.With({{"k", "v"}}).Info("shown");
  // The single entry shows that the debug record was dropped by the level and that the derived
  // logger writes to the same sink.
  ASSERT_EQ(lines.size(), 1u);
  // The logger stamps its own time, so the 12 characters of "HH:MM:SS.mmm" are skipped. The final
  // line break is expected here because Handle adds it, unlike Format.
  EXPECT_EQ(lines[0].substr(12), "  INFO   shown\n" + kIndent + "k=v\n");
  EXPECT_FALSE(h->Enabled(log::kDebug));
  EXPECT_TRUE(h->Enabled(log::kInfo + 1));

  auto failing = std::make_shared<PrettyHandler>(
      [](std::string_view) { return Error("write /dev/stderr: broken pipe"); }, log::kInfo, false);
  // Handle is called directly, so the writer's error can be seen coming back unchanged through the
  // sink.
  EXPECT_EQ(failing->Handle(At(log::kInfo, "m", {})).Message(), "write /dev/stderr: broken pipe");
}

}  // namespace
}  // namespace pluvo::platform::logging
