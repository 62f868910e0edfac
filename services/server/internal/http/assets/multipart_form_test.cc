// The streaming form reader over loopback HTTP: parts around the file, delimiter-like
// bytes inside it (also across the reads of a large body), file name forms, the kept
// prefix of an oversized file, and the malformed bodies it refuses.
#include "services/server/internal/http/assets/multipart_form.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"

namespace pluvo::http::assets {
namespace {

using nlohmann::json;

// Every body the tests build uses this boundary; Post sends this type unless a test passes
// another.
constexpr char kFormType[] = "multipart/form-data; boundary=bound";

// Runs the reader behind a loopback server whose routes report the finished form, or what failed
// it, as JSON. A test builds a body with Part, sends it with Post and compares the JSON, so the
// bytes take the same way through the server as a client's form.
class MultipartFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Post("/form", [this](httpserver::Request& req, httpserver::ResponseWriter& w) {
      // The limit comes with each request, so one route serves both cut and whole files: "?keep=4"
      // keeps four bytes, no query keeps up to 1 MiB.
      const int64_t keep = std::stoll(req.Query("keep").empty() ? "1048576" : req.Query("keep"));
      Result<MultipartForm> form =
          ReadMultipartForm(req, {.file_field = "file", .max_file_bytes = keep}, dir_.path());
      json out;
      if (!form.ok()) {
        out["error"] = form.error().Message();
      } else {
        out["values"] = form->values;
        if (form->file) {
          std::string kept;
          char buffer[65536];
          // Reads from wherever the descriptor stands, without seeking first. This also checks
          // that the form hands it over positioned at 0: left at its end, it would give an empty
          // "kept".
          for (ssize_t n; (n = ::read(form->file->fd.get(), buffer, sizeof buffer)) > 0;) {
            kept.append(buffer, static_cast<size_t>(n));
          }
          out["filename"] = form->file->filename;
          out["contentType"] = form->file->content_type;
          out["size"] = form->file->size;
          out["kept"] = kept;
        }
      }
      // The replace handler used below puts U+FFFD in place of invalid UTF-8, where a strict dump
      // would throw inside the handler.
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(out.dump(-1, ' ', false, json::error_handler_t::replace));
    });
    // The same form with the file part handed to a sink, which fails with ?fail=1.
    router_.Post("/sink", [](httpserver::Request& req, httpserver::ResponseWriter& w) {
      const int64_t keep = std::stoll(req.Query("keep").empty() ? "1048576" : req.Query("keep"));
      const bool fail = !req.Query("fail").empty();
      std::string sunk;
      Result<MultipartForm> form =
          ReadMultipartForm(req, {.file_field = "file",
                                  .max_file_bytes = keep,
                                  .file_sink = [&](std::string_view bytes) -> Error {
                                    // This text has to come back as the form's own error; the test
                                    // looks for it in the answer.
                                    if (fail) return Error("disk full");
                                    // Capturing sunk by reference works because ReadMultipartForm
                                    // calls the sink before it returns, while sunk is still in
                                    // scope.
                                    sunk.append(bytes);
                                    return Error();
                                  }});
      json out;
      if (!form.ok()) {
        out["error"] = form.error().Message();
      } else if (form->file) {
        out["size"] = form->file->size;
        out["kept"] = sunk;
        // False when the form holds no descriptor, as it must be with a sink.
        out["fd"] = static_cast<bool>(form->file->fd);
        out["values"] = form->values;
      }
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(out.dump(-1, ' ', false, json::error_handler_t::replace));
    });
    // A fatal assertion leaves SetUp here, so no server starts on a router that reports an error.
    PLUVO_ASSERT_OK(router_.Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router_.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    client_->set_read_timeout(60, 0);
  }

  json Post(const std::string& body, const std::string& type = kFormType,
            const std::string& query = "", const std::string& path = "/form") {
    httplib::Result res = client_->Post(path + query, body, type.c_str());
    // No response at all, as opposed to an error the handler reports in its JSON. ADD_FAILURE is
    // used because the ASSERT macros cannot return from a function with a result; the empty object
    // lets the test run on.
    if (!res) {
      ADD_FAILURE() << "no answer";
      return json::object();
    }
    return json::parse(res->body);
  }

  // One part from its delimiter line to the CRLF after its data. That CRLF belongs to the next
  // delimiter, not to the data. Each line in headers must bring its own CRLF, and the caller
  // appends the closing "--bound--".
  static std::string Part(const std::string& disposition, const std::string& data,
                          const std::string& headers = "") {
    return "--bound\r\nContent-Disposition: form-data; " + disposition + "\r\n" + headers + "\r\n" +
           data + "\r\n";
  }

  // The order matters: members are destroyed from the last to the first, so the client and the
  // server go before the router and the directory that the handlers use.
  testsupport::TempDir dir_{"pluvo-multipart"};
  httpserver::Router router_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(MultipartFormTest, KeepsTheFileBytesAndTheValuesAroundIt) {
  // Four near misses of the delimiter: "--boun" is one letter short, "--bound-not" goes on with
  // neither a line end nor "--", "--bounX" differs in its last letter, and the final "--bound"
  // does not start a line.
  const std::string tricky = "a\r\n--boun\r\n--bound-not\r\n--bounX--bound\r\nz";
  json form =
      Post("preamble lines are skipped\r\n" + Part("name=\"operationId\"", "op-1") +
           Part("name=\"file\"; filename=\"clip.mp4\"", tricky, "Content-Type: video/mp4\r\n") +
           Part("name=\"file\"; filename=\"second.bin\"", "ignored") +
           Part("name=\"folderId\"", "") + "--bound--\r\nepilogue");
  // The second "file" part has a file name, so it neither replaces the first nor shows up among
  // the values, while the empty folderId is kept as a value. Text before the first delimiter and
  // after the closing one is dropped.
  ASSERT_FALSE(form.contains("error")) << form.dump();
  EXPECT_EQ(form["kept"], tricky);
  EXPECT_EQ(form["size"], tricky.size());
  EXPECT_EQ(form["filename"], "clip.mp4");
  EXPECT_EQ(form["contentType"], "video/mp4");
  EXPECT_EQ(form["values"], (json{{"operationId", "op-1"}, {"folderId", ""}}));
}

TEST_F(MultipartFormTest, FileNamesInTheirQuotedAndExtendedForms) {
  // The extended form wins over the plain file name even when that follows it. Its percent escapes
  // are the three UTF-8 bytes E5 9B BE, which make one character. Names without quotes are
  // accepted too.
  const struct {
    std::string disposition;
    std::string filename;
  } cases[] = {
      {R"(name="file"; filename="a \"quoted\" name.txt")", "a \"quoted\" name.txt"},
      {R"(name="file"; filename*=utf-8''%E5%9B%BE.png; filename="fallback.png")", "图.png"},
      {R"(name=file; filename=plain.txt)", "plain.txt"},
      // Backslashes that escape nothing special are part of the name, as in a Windows path.
      {R"(name="file"; filename="C:\Users\me\clip.mp4")", R"(C:\Users\me\clip.mp4)"},
      {R"(name="file"; filename="back\\slash.txt")", R"(back\slash.txt)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    json form = Post(Part(c.disposition, "x") + "--bound--");
    EXPECT_EQ(form["filename"], c.filename) << form.dump();
  }
  // An empty file name is a plain value, as a browser sends an untouched file input.
  json empty = Post(Part(R"(name="file"; filename="")", "") + "--bound--");
  EXPECT_FALSE(empty.contains("filename")) << empty.dump();
  EXPECT_EQ(empty["values"]["file"], "");
}

TEST_F(MultipartFormTest, AnOversizedFileIsCountedButKeptOnlyToTheLimit) {
  json form = Post(Part(R"(name="file"; filename="big.bin")", "0123456789") + "--bound--",
                   kFormType, "?keep=4");
  EXPECT_EQ(form["size"], 10);
  EXPECT_EQ(form["kept"], "0123");
}

TEST_F(MultipartFormTest, DelimiterPrefixesAcrossReadsOfALargeBody) {
  // Every line almost closes the part, so some of them straddle the reads of the body.
  std::string data;
  // Each line is 9 bytes, a delimiter start whose last letter is replaced by a digit. The loop
  // stops after 349526 lines, at 3145734 bytes. As 9 is odd, the lines shift against any read size
  // that is a power of two, so cuts fall at different places within a line.
  for (int i = 0; data.size() < (3u << 20); ++i) data += "\r\n--boun" + std::to_string(i % 10);
  // Without this query the route's default of 1 MiB would cut the kept bytes to a third of the
  // data.
  json form = Post(Part(R"(name="file"; filename="lines.txt")", data) + "--bound--", kFormType,
                   "?keep=" + std::to_string(data.size()));
  ASSERT_FALSE(form.contains("error")) << form.dump().substr(0, 200);
  EXPECT_EQ(form["size"], data.size());
  // A plain comparison, since EXPECT_EQ would print megabytes on a mismatch.
  EXPECT_TRUE(form["kept"] == data);
}

TEST_F(MultipartFormTest, AFileSinkTakesTheKeptBytesInPlaceOfATemporaryFile) {
  const std::string tricky = "a\r\n--boun\r\n--bound-not\r\n--bounX--bound\r\nz";
  std::string lines;
  for (int i = 0; lines.size() < (3u << 20); ++i) lines += "\r\n--boun" + std::to_string(i % 10);
  const struct {
    std::string name;
    std::string data;
    int64_t keep;
    std::string want_kept;
  } cases[] = {
      {"delimiter-like bytes", tricky, 1 << 20, tricky},
      {"kept only to the limit", "0123456789", 4, "0123"},
      {"delimiter prefixes across reads", lines, static_cast<int64_t>(lines.size()), lines},
  };
  // The second file part must not reach the sink: its "ignored" would be appended to sunk and
  // break the comparison of the kept bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json form = Post(Part(R"(name="operationId")", "op-1") +
                         Part(R"(name="file"; filename="f.bin")", c.data) +
                         Part(R"(name="file"; filename="second.bin")", "ignored") + "--bound--",
                     kFormType, "?keep=" + std::to_string(c.keep), "/sink");
    ASSERT_FALSE(form.contains("error")) << form.dump().substr(0, 200);
    EXPECT_EQ(form["size"], c.data.size());
    EXPECT_TRUE(form["kept"] == c.want_kept);
    EXPECT_EQ(form["fd"], false);
    EXPECT_EQ(form["values"], (json{{"operationId", "op-1"}}));
  }
  // One byte of data is enough to make the reader call the sink, whose error then replaces the
  // form.
  json failed = Post(Part(R"(name="file"; filename="f.bin")", "x") + "--bound--", kFormType,
                     "?fail=1", "/sink");
  EXPECT_EQ(failed["error"], "disk full");
}

TEST_F(MultipartFormTest, FieldNamesCountAgainstTheValueBudget) {
  // Many distinct empty fields hold no value bytes, yet each one is kept in memory.
  std::string body;
  const std::string padding(60, 'n');
  // The names alone exceed the default budget: 20000 times 60 letters is 1200000 bytes against
  // 1048576, before the digits that keep them distinct. A reader counting only the values would
  // see 0 bytes and accept the form.
  for (int i = 0; i < 20000; ++i) body += Part("name=\"" + padding + std::to_string(i) + "\"", "");
  json many = Post(body + "--bound--");
  EXPECT_TRUE(many.contains("error")) << many.dump().substr(0, 200);

  // An ordinary form stays well inside it.
  json few =
      Post(Part(R"(name="operationId")", "op-1") + Part(R"(name="folderId")", "f-1") + "--bound--");
  ASSERT_FALSE(few.contains("error")) << few.dump();
  EXPECT_EQ(few["values"], (json{{"operationId", "op-1"}, {"folderId", "f-1"}}));
}

TEST_F(MultipartFormTest, RefusesWhatIsNoCompleteForm) {
  // Each case breaks one rule. The first holds a whole, valid part and lacks only "--bound--", as
  // when an upload is cut off between parts.
  const struct {
    std::string name;
    std::string body;
    std::string type;
  } cases[] = {
      {"no closing delimiter", Part(R"(name="a")", "1"), kFormType},
      {"not a form", "--bound--", "application/json"},
      {"no boundary", "--bound--", "multipart/form-data"},
      {"part without disposition", "--bound\r\nContent-Type: text/plain\r\n\r\nx\r\n--bound--",
       kFormType},
      {"garbage after the boundary", "--bound junk\r\n\r\n--bound--", kFormType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Post(c.body, c.type).contains("error"));
  }
  // Called directly, without the server: the quotes are removed and the space inside them stays.
  EXPECT_EQ(MultipartBoundary(R"(multipart/form-data; boundary="quoted b")"), "quoted b");
}

}  // namespace
}  // namespace pluvo::http::assets
