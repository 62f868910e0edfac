/*
 * Sends each row of a table through a real HTTP server and compares the three headers the client
 * receives. The rows cover allowed types, a type with odd case and a parameter, an allowed type
 * the caller wants downloaded, and refused or empty types.
 */
#include "services/server/internal/http/response/user_content.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "packages/httpserver/testing/test_server.h"

namespace pluvo::http::response {
namespace {

TEST(UserContentTest, OnlyHarmlessTypesShowInline) {
  struct Case {
    std::string type;
    bool inline_wanted;
    std::string disposition;
    bool sandboxed;
  };
  const std::vector<Case> cases = {
      {"image/png", true, "inline; filename=f.bin", false},
      {"video/mp4", true, "inline; filename=f.bin", false},
      {"Image/JPEG; charset=x", true, "inline; filename=f.bin", false},
      {"image/png", false, "attachment; filename=f.bin", true},
      {"image/svg+xml", true, "attachment; filename=f.bin", true},
      {"text/html", true, "attachment; filename=f.bin", true},
      {"application/pdf", true, "attachment; filename=f.bin", true},
      {"", true, "attachment; filename=f.bin", true},
  };
  // The handler refers to cases, which is declared before the server and so is destroyed after it.
  httpserver::testing::TestServer server(
      [&](httpserver::Request& req, httpserver::ResponseWriter& w) {
        // The row's index travels in the query: "/?case=2" selects the JPEG row.
        const Case& c = cases[std::stoul(req.Query("case"))];
        SetUserContentHeaders(w, c.type, "f.bin", c.inline_wanted);
        w.Write("bytes").Ignore();
      });
  httplib::Client client("127.0.0.1", server.port());
  for (size_t i = 0; i < cases.size(); ++i) {
    auto res = client.Get("/?case=" + std::to_string(i));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << cases[i].type;
    EXPECT_EQ(res->get_header_value("Content-Disposition"), cases[i].disposition) << cases[i].type;
    // An absent header reads as an empty string, so the inline rows also check that no policy was
    // sent.
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
              cases[i].sandboxed ? "sandbox; default-src 'none'" : "")
        << cases[i].type;
  }
}

}  // namespace
}  // namespace pluvo::http::response
