// A workspace database with the real document service (from DocumentWriteTest), served over
// loopback HTTP through the route table with the handlers a test fills in. A request with
// the header kTestAccountHeader runs as that account.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/service/documents/document_write_test_support.h"

namespace pluvo::http::documents::testing {

// Call sends this header only when its account argument is not empty, and the middleware in Serve
// reads it back.
inline constexpr char kTestAccountHeader[] = "X-Test-Account";

// Serve must run before Call, because it creates the server and the client that Call uses. A test
// may call Serve again with other handlers: the new server and client replace the old ones, while
// the database and service of the base fixture stay as they are.
class WorkspaceHTTPTest : public service::documents::testing::DocumentWriteTest {
 protected:
  // Call from SetUp after DocumentWriteTest::SetUp.
  void Serve(const routes::Handlers& handlers) {
    httpserver::Router router;
    // Puts the account into the request context before next() runs the rest of the chain, so
    // handlers see it. Without the header the context is left untouched.
    router.Use(
        [](httpserver::Request& req, httpserver::ResponseWriter&, const httpserver::Next& next) {
          const std::string account = req.Header().Get(kTestAccountHeader);
          if (!account.empty()) req.SetContext(domain::WithAccount(req.Context(), account));
          next();
        });
    routes::Register(router, handlers);
    PLUVO_ASSERT_OK(router.Err());
    // The port is known only once the server exists, so the client is built after it.
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  void TearDown() override {
    // The client goes first, then the server, and the base fixture last, so no handler is still
    // being served when the base takes down what the handlers use. Resetting an empty pointer does
    // nothing, which covers a SetUp that stopped before Serve.
    client_.reset();
    server_.reset();
    DocumentWriteTest::TearDown();
  }

  // The envelope of an answer with its HTTP status folded in.
  nlohmann::json Call(const std::string& method, const std::string& path,
                      const std::string& body = "", const std::string& account = "") {
    httplib::Headers headers;
    if (!account.empty()) headers.emplace(kTestAccountHeader, account);
    // Any method other than the four named is sent as DELETE. GET ignores the body argument.
    httplib::Result res =
        method == "GET"     ? client_->Get(path, headers)
        : method == "POST"  ? client_->Post(path, headers, body, "application/json")
        : method == "PUT"   ? client_->Put(path, headers, body, "application/json")
        : method == "PATCH" ? client_->Patch(path, headers, body, "application/json")
                            : client_->Delete(path, headers, body, "application/json");
    if (!res) {
      // Records a failure without stopping the test, so the trace shows which request got no
      // answer.
      ADD_FAILURE() << method << " " << path << ": no answer";
      return nlohmann::json::object();
    }
    nlohmann::json envelope = nlohmann::json::parse(res->body, nullptr, false);
    // Overwrites a "status" member of the body, if there is one, with the HTTP status.
    envelope["status"] = res->status;
    return envelope;
  }

  // With the default reason the answer must carry no reason or an empty one, so leaving the
  // argument out is itself a check.
  static void ExpectError(const nlohmann::json& answer, int status, const std::string& message,
                          const std::string& reason = "") {
    EXPECT_EQ(answer["status"], status) << answer.dump();
    EXPECT_EQ(answer["message"], message) << answer.dump();
    EXPECT_EQ(answer.value("reason", ""), reason) << answer.dump();
  }

  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace pluvo::http::documents::testing
