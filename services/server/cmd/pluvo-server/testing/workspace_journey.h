// Test support for journeys over a workspace's files: serve started at any workspace
// directory, JSON calls to it, projects made with documents through the API, and a
// workspace copied or moved as a user does it with the server stopped.
//
//   class MyTest : public pluvo::cmd::testing::WorkspaceJourneyTest {};
//   Served a = Serve(dir_ + "/A/ws");
//   std::string id = CreateProject(a.port, "夜市", 2);
//   Stop(a);
//   CopyWorkspace(dir_ + "/A/ws", dir_ + "/C-ws");
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "services/server/cmd/pluvo-server/testing/serve_child.h"

namespace pluvo::cmd::testing {

struct JsonAnswer {
  int status = 0;  // 0 when no answer came
  nlohmann::json body;
};

// One request with a JSON body (none when body is null).
inline JsonAnswer CallJson(int port, const std::string& method, const std::string& path,
                           const nlohmann::json& body = nullptr,
                           const httplib::Headers& headers = {}) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  const std::string text = body.is_null() ? std::string() : body.dump();
  httplib::Result res = [&] {
    if (method == "POST") return client.Post(path, headers, text, "application/json");
    if (method == "PATCH") return client.Patch(path, headers, text, "application/json");
    if (method == "PUT") return client.Put(path, headers, text, "application/json");
    if (method == "DELETE") return client.Delete(path, headers);
    return client.Get(path, headers);
  }();
  if (!res) return {};
  return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
}

class WorkspaceJourneyTest : public ServeTest {
 protected:
  struct Served {
    std::unique_ptr<Child> child;
    int port = 0;
  };

  // serve at workspace, once its banner is out; port stays 0 when none came.
  Served Serve(const std::string& workspace, const std::vector<std::string>& extra_env = {}) {
    Served served;
    served.child =
        std::make_unique<Child>(std::vector<std::string>{"--workspace", workspace}, Env(extra_env));
    served.port = BannerPort(*served.child);
    return served;
  }

  // An orderly stop, which must end the process with status 0.
  static void Stop(Served& served) {
    EXPECT_EQ(ExitCodeAfterSignal(*served.child, SIGINT, 20s), 0) << served.child->Stderr();
  }

  // A new project with documents of its own; its id.
  static std::string CreateProject(int port, const std::string& name, int documents) {
    JsonAnswer made = CallJson(port, "POST", "/api/v1/projects", {{"name", name}});
    if (made.status != 200) {
      ADD_FAILURE() << "creating " << name << ": " << made.status << " " << made.body.dump();
      return "";
    }
    const std::string id = made.body["data"]["id"];
    for (int i = 1; i <= documents; ++i) {
      const std::string title = name + " 第" + std::to_string(i) + "集";
      JsonAnswer doc = CallJson(
          port, "POST", "/api/v1/projects/" + id + "/workspace/documents",
          {{"title", title}, {"content", "# " + title + "\n"}, {"category", "storyboard"}});
      EXPECT_EQ(doc.status, 200) << doc.body.dump();
    }
    return id;
  }

  // The projects of a listing by id (status "all" lists every one).
  static std::map<std::string, nlohmann::json> Projects(int port,
                                                        const std::string& status = "all") {
    std::map<std::string, nlohmann::json> out;
    JsonAnswer list = CallJson(port, "GET", "/api/v1/projects?status=" + status);
    if (list.status != 200) {
      ADD_FAILURE() << "listing: " << list.status << " " << list.body.dump();
      return out;
    }
    for (const nlohmann::json& p : list.body["data"]["projects"]) out[p["id"]] = p;
    return out;
  }

  // What `cp -a` makes of a workspace: the same tree, links kept as links.
  static void CopyWorkspace(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy(
        from, to,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  }
};

}  // namespace pluvo::cmd::testing
