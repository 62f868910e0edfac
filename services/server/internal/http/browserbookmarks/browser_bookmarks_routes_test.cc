// The bookmark routes over loopback HTTP with the real bookmark service on an in-memory
// store: the seeded list, saves of one address in two forms, reorder, rename and
// delete with their error statuses, and an unavailable service.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/browserbookmarks/browser_bookmarks.h"
#include "services/server/internal/http/browserbookmarks/routes.h"
#include "services/server/internal/http/routes/handlers.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/service/browserbookmark/service.h"

namespace pluvo::http::browserbookmarks {
namespace {

namespace bb = service::browserbookmark;
using nlohmann::json;

// The rows in memory, with the settings repository's order, unique address and seeding.
class MemoryBookmarkStore final : public bb::Repository {
 public:
  // Runs the bookmark routes against the real service, with a store that keeps its rows in a
  // vector and refuses a second row with the same normalized address. SetUp calls Serve, which
  // builds the handlers, router, server and client around a given service; a test can call it
  // again to go on with another service. Call sends one request and returns the status with the
  // parsed body. One test follows a bookmark bar through its changes, and the other checks the
  // failures by status and message.
  Error Create(const Context&, const Row& row) override {
    for (const Row& r : rows_) {
      if (r.normalized_url == row.normalized_url) return Error("duplicate address");
    }
    rows_.push_back(row);
    return Error();
  }
  // erase_if returns how many rows went. Ids are unique, so 1 means success and 0 means that no
  // row had this id.
  Error Delete(const Context&, std::string_view id) override {
    return std::erase_if(rows_, [&](const Row& r) { return r.id == id; }) == 1 ? Error()
                                                                               : Error("no row");
  }
  // Sorts a copy, so rows_ itself stays in insertion order. The stable sort leaves rows with equal
  // sort_order in that order too.
  Result<std::vector<Row>> List(const Context&) override {
    std::vector<Row> out = rows_;
    std::stable_sort(out.begin(), out.end(),
                     [](const Row& a, const Row& b) { return a.sort_order < b.sort_order; });
    return out;
  }
  // A row's new sort_order is the position of its id: {"c", "a"} gives c 0 and a 1. Rows that are
  // not named keep their old value and unknown ids are ignored without an error, so refusing an
  // incomplete or wrong list is up to the service.
  Error Reorder(const Context&, const std::vector<std::string>& ids) override {
    for (size_t i = 0; i < ids.size(); ++i) {
      for (Row& r : rows_) {
        if (r.id == ids[i]) r.sort_order = static_cast<int64_t>(i);
      }
    }
    return Error();
  }
  // Seeds only once. The flag does not depend on the rows, so a default that was deleted does not
  // come back with a later call. Each row gets the current row count as its sort_order, which
  // gives 0, 1, 2 and so on in an empty store, and the first failing Create ends the loop.
  Error SeedDefaults(const Context& ctx, std::string_view, const std::vector<Row>& rows) override {
    if (seeded_) return Error();
    seeded_ = true;
    for (Row row : rows) {
      row.sort_order = static_cast<int64_t>(rows_.size());
      PLUVO_TRY(Create(ctx, row));
    }
    return Error();
  }
  // Replaces the whole row, including its sort_order, so the caller must pass a complete row. An
  // unknown id changes nothing and still reports success.
  Error Update(const Context&, const Row& row) override {
    for (Row& r : rows_) {
      if (r.id == row.id) r = row;
    }
    return Error();
  }

 private:
  std::vector<Row> rows_;
  bool seeded_ = false;
};

class BookmarkRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Serve(std::make_shared<bb::Service>(
        std::make_shared<MemoryBookmarkStore>(),
        [this] { return "bookmark-" + std::to_string(++ids_); }, Error()));
  }
  // Safe to call in the middle of a test: the new server is running before the assignment destroys
  // the old one, and the client is then replaced because the port has changed. The service may be
  // null.
  void Serve(std::shared_ptr<const bb::BrowserBookmarkService> service) {
    routes::Handlers handlers;
    handlers.feature_routes.push_back(Routes(NewBrowserBookmarks(std::move(service))));
    httpserver::Router router;
    routes::Register(router, handlers);
    PLUVO_ASSERT_OK(router.Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  // Any method other than the four named is sent as DELETE, and the body is used only for POST,
  // PUT and PATCH.
  std::pair<int, json> Call(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    httplib::Result res = method == "POST"    ? client_->Post(path, body, "application/json")
                          : method == "PUT"   ? client_->Put(path, body, "application/json")
                          : method == "PATCH" ? client_->Patch(path, body, "application/json")
                          : method == "GET"   ? client_->Get(path)
                                              : client_->Delete(path);
    // Records a failure without ending the test and returns status 0 with a null value, since
    // there is no response to read from.
    if (!res) {
      ADD_FAILURE() << "no answer from " << method << " " << path;
      return {0, json()};
    }
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  // The id generator captures the fixture and counts here. Members are destroyed in reverse order,
  // so the counter outlives the server whose handlers may use it.
  int ids_ = 0;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(BookmarkRoutesTest, TheBarIsSeededSavedReorderedRenamedAndTrimmed) {
  auto [listed, list] = Call("GET", "/api/v1/browser-bookmarks");
  ASSERT_EQ(listed, 200) << list.dump();
  // A reference into list, which therefore has to stay in scope. It keeps showing the six seeded
  // bookmarks after one is deleted on the server.
  const json& bookmarks = list["data"]["bookmarks"];
  ASSERT_EQ(bookmarks.size(), 6u);
  for (size_t i = 0; i < bookmarks.size(); ++i) EXPECT_EQ(bookmarks[i]["sortOrder"], i);

  auto [deleted, gone] =
      Call("DELETE", "/api/v1/browser-bookmarks/" + bookmarks[0]["id"].get<std::string>());
  EXPECT_EQ(deleted, 200);
  EXPECT_EQ(gone["data"], json({{"deleted", true}}));
  EXPECT_EQ(Call("GET", "/api/v1/browser-bookmarks").second["data"]["bookmarks"].size(), 5u);

  const std::string save = R"({"title":"Example","url":"HTTPS://Example.COM:443"})";
  auto [saved, first] = Call("POST", "/api/v1/browser-bookmarks", save);
  ASSERT_EQ(saved, 200) << first.dump();
  EXPECT_EQ(first["data"]["url"], "https://example.com/");
  EXPECT_FALSE(first["data"].contains("faviconUrl"));
  // Saving the same address again must update the bookmark and keep its id. The count shows it
  // too: six seeded, one deleted and one added make six, where a second row would make seven.
  auto [again, second] = Call("POST", "/api/v1/browser-bookmarks", save);
  ASSERT_EQ(again, 200);
  EXPECT_EQ(second["data"]["id"], first["data"]["id"]);
  json now = Call("GET", "/api/v1/browser-bookmarks").second["data"]["bookmarks"];
  ASSERT_EQ(now.size(), 6u);

  // Sends the ids backwards, so the bookmark that was last must come back first with sortOrder 0.
  json ids = json::array();
  for (auto it = now.rbegin(); it != now.rend(); ++it) ids.push_back((*it)["id"]);
  auto [reordered, order] =
      Call("PUT", "/api/v1/browser-bookmarks/order", json{{"ids", ids}}.dump());
  ASSERT_EQ(reordered, 200) << order.dump();
  EXPECT_EQ(order["data"]["bookmarks"][0]["id"], ids[0]);
  EXPECT_EQ(order["data"]["bookmarks"][0]["sortOrder"], 0);

  auto [renamed, title] = Call("PATCH", "/api/v1/browser-bookmarks/" + ids[0].get<std::string>(),
                               R"({"title":" Renamed "})");
  ASSERT_EQ(renamed, 200);
  EXPECT_EQ(title["data"]["title"], "Renamed");
}

TEST_F(BookmarkRoutesTest, FailuresAnswerTheirStatuses) {
  // A null message means that only the status is checked, which is used where the text comes from
  // decoding the JSON: an unknown field and a cut-off array.
  const struct {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {"POST", "/api/v1/browser-bookmarks", R"({"title":"x","url":"ftp://a"})", 400,
       "invalid browser bookmark: url must be an HTTP or HTTPS address"},
      {"POST", "/api/v1/browser-bookmarks", R"({"title":"x","url":"https://a","extra":1})", 400,
       nullptr},
      {"POST", "/api/v1/browser-bookmarks", "[", 400, nullptr},
      {"PUT", "/api/v1/browser-bookmarks/order", R"({"ids":["nope"]})", 400,
       "invalid browser bookmark order"},
      {"PATCH", "/api/v1/browser-bookmarks/nope", R"({"title":"x"})", 404,
       "browser bookmark not found"},
      {"DELETE", "/api/v1/browser-bookmarks/nope", "", 404, "browser bookmark not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    auto [code, answer] = Call(c.method, c.path, c.body);
    EXPECT_EQ(code, c.status);
    if (c.message != nullptr) {
      EXPECT_EQ(answer["message"], c.message);
    }
  }

  // Here a service exists but has no store, so the 503 comes from its error by way of the error
  // table.
  Serve(std::make_shared<bb::Service>(nullptr, nullptr, Error()));
  auto [code, answer] = Call("GET", "/api/v1/browser-bookmarks");
  EXPECT_EQ(code, 503);
  EXPECT_EQ(answer["message"], "收藏夹服务暂时不可用");
  // With no service at all the handler's own check answers. The id "x" does not exist either, so
  // 503 in place of 404 shows that this check comes first.
  Serve(nullptr);
  EXPECT_EQ(Call("DELETE", "/api/v1/browser-bookmarks/x").first, 503);
}

}  // namespace
}  // namespace pluvo::http::browserbookmarks
