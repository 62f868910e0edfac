// The workflow endpoints of the real executable: serve assembles the canvas service and the
// flow run service and routes their families.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "services/server/cmd/pluvo-server/testing/serve_child.h"

namespace {

using nlohmann::json;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::ServeTest;
using namespace std::chrono_literals;

TEST_F(ServeTest, ServeAnswersTheWorkflowFamilies) {
  Child child({"--workspace", Workspace()}, Env());
  const int port = BannerPort(child);
  ASSERT_GT(port, 0);
  ASSERT_EQ(Health(port)["data"]["status"], "ok") << child.Stderr();
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  // Gives the parsed answer with the HTTP status added under "status", so one value serves both
  // kinds of check. A request that got no answer yields status 0, which matches none of the
  // expected codes.
  auto call = [&](const std::string& method, const std::string& path,
                  const std::string& body = "") {
    httplib::Result res = method == "GET"    ? client.Get(path)
                          : method == "POST" ? client.Post(path, body, "application/json")
                          : method == "PUT"  ? client.Put(path, body, "application/json")
                                             : client.Delete(path);
    if (!res) return json{{"status", 0}};
    json envelope = json::parse(res->body, nullptr, false);
    envelope["status"] = res->status;
    return envelope;
  };

  json project = call("POST", "/api/v1/projects", json{{"name", "Flows"}}.dump());
  ASSERT_EQ(project["status"], 200) << project.dump();
  const std::string project_id = project["data"]["id"];

  json missing = call("GET", "/api/v1/workflow-documents");
  EXPECT_EQ(missing["status"], 400);
  EXPECT_EQ(missing["message"], "缺少 projectId");
  // "revision" is not a field a client may send on creation, and the strict decoder refuses the
  // whole body instead of ignoring the key.
  json extra = call("POST", "/api/v1/workflow-documents",
                    json{{"projectId", project_id}, {"revision", 1}}.dump());
  EXPECT_EQ(extra["status"], 400);
  EXPECT_TRUE(extra.value("message", "").starts_with("invalid json body: ")) << extra.dump();

  json created = call("POST", "/api/v1/workflow-documents", json{{"projectId", project_id}}.dump());
  ASSERT_EQ(created["status"], 200) << created.dump();
  const std::string id = created["data"]["id"];
  EXPECT_TRUE(id.starts_with("wfdoc-"));
  EXPECT_EQ(created["data"]["revision"], 1);
  const std::string path = "/api/v1/workflow-documents/" + id;
  // The graph travels as a string inside the JSON body, so it is escaped once more when the
  // request is dumped.
  const std::string graph = R"({"schemaVersion":3,"nodes":[],"edges":[]})";
  // A new document starts at revision 1. Expecting 0 is refused as bad input with 400, while 5 is
  // a possible number that does not match the stored 1 and gives the conflict status 409.
  EXPECT_EQ(call("PUT", path, json{{"expectedRevision", 0}, {"graphJson", graph}}.dump())["status"],
            400);
  EXPECT_EQ(call("PUT", path, json{{"expectedRevision", 5}, {"graphJson", graph}}.dump())["status"],
            409);
  // Neither refused update removed the document, so the first delete succeeds; the second finds
  // nothing and gives 404.
  json deleted = call("DELETE", path);
  EXPECT_EQ(deleted["data"], json({{"deleted", true}})) << deleted.dump();
  EXPECT_EQ(call("DELETE", path)["status"], 404);

  json snapshot = call("GET", "/api/v1/flow-snapshots/nope");
  EXPECT_EQ(snapshot["status"], 404);
  EXPECT_EQ(snapshot["message"], "record not found");
  // A canvas document id alone is not enough to list runs.
  EXPECT_EQ(call("GET", "/api/v1/flow-runs?canvasDocumentId=x")["status"], 400);
  json flows = call("GET", "/api/v1/flows");
  EXPECT_EQ(flows["status"], 200) << flows.dump();

  // An interrupt has to end the process in order, with exit code 0 within ten seconds.
  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 10s), 0) << child.Stderr();
}

}  // namespace
