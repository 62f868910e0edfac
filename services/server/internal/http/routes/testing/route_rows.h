// A table of route rows asked over loopback HTTP, once through a router with the routes of a
// bag and once through one with none: every row answers its own status from its handler (none
// of them the no-route 404) while added, and 404 while not.
//
//   routes::Handlers added;
//   added.feature_routes = {Routes(NewProjectConfigs(nullptr))};
//   ExpectRowsAnswerOnlyOnceAdded(added, {{"GET", "/api/v1/projects/p1/config", 500}});
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/routes/register.h"

namespace pluvo::http::routes::testing {

struct RouteRow {
  std::string method;
  std::string path;
  int added_status;
};

inline httplib::Result Ask(httplib::Client& client, const RouteRow& row) {
  if (row.method == "GET") return client.Get(row.path);
  if (row.method == "DELETE") return client.Delete(row.path);
  if (row.method == "POST") return client.Post(row.path, "{}", "application/json");
  if (row.method == "PUT") return client.Put(row.path, "{}", "application/json");
  return client.Patch(row.path, "{}", "application/json");
}

inline void ExpectRowsAnswerOnlyOnceAdded(const Handlers& added,
                                          const std::vector<RouteRow>& rows) {
  for (const bool add : {false, true}) {
    httpserver::Router router;
    Register(router, add ? added : Handlers{});
    PLUVO_ASSERT_OK(router.Err());
    httpserver::testing::TestServer server(router.AsHandler());
    httplib::Client client("127.0.0.1", server.port());
    for (const RouteRow& row : rows) {
      httplib::Result res = Ask(client, row);
      ASSERT_TRUE(res) << row.path;
      EXPECT_EQ(res->status, add ? row.added_status : 404)
          << (add ? "added " : "empty ") << row.method << " " << row.path;
    }
  }
}

}  // namespace pluvo::http::routes::testing
