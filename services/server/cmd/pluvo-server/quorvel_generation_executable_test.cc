// Online generation through the real executable: signed in at the fake business service,
// which also stands in for the online gateway on the same address, an image message on a
// route of the online provider completes and the gateway sees the account's bearer token and
// the benefit source chosen for the account.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/time_text.h"
#include "packages/commercialruntime/account/testing/fake_service.h"
#include "packages/providers/quorvel/testing_manifest.h"
#include "services/server/cmd/pluvo-server/testing/gateway_images.h"
#include "services/server/cmd/pluvo-server/testing/serve_child.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::CompletedImageAnswer;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::ServeTest;
using pluvo::commercialruntime::account::testing::Envelope;
using pluvo::commercialruntime::account::testing::FakeService;

// The exchange handler issues this token at sign-in, and the image test expects it back in the
// gateway's Authorization header.
constexpr char kOnlineToken[] = "online-access-7c1d";

// The result of one request; status 0 and a null body mean that no answer came.
struct OnlineAnswer {
  int status = 0;
  json body;
};

// GET and PUT are sent as such and every other method becomes a POST, so a DELETE passed here
// would not be sent as one.
OnlineAnswer CallOnline(int port, const std::string& method, const std::string& path,
                        const std::string& body = "") {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30s);
  httplib::Result res = method == "GET"   ? client.Get(path)
                        : method == "PUT" ? client.Put(path, body, "application/json")
                                          : client.Post(path, body, "application/json");
  if (!res) return {};
  return {res->status, json::parse(res->body, nullptr, false)};
}

// Plays the account service and the gateway with one fake server, against which the real
// executable signs in and generates images. The fake's handlers run on its own threads and share
// their records with the test through mu_. Tests start a child with OnlineEnv, and those that use
// the login flow then call ReadyToGenerate before sending messages.
class OnlineGenerationTest : public ServeTest {
 protected:
  // What the gateway saw of one image request. An entry is added for each request that arrives, so
  // an image sent twice would show up as two entries.
  struct ImagePost {
    std::string authorization, benefit_source;
    json body;
    std::string idempotency_key;
  };

  // A test that fails early may leave hold_images_ set. Releasing first lets a waiting handler
  // finish at once instead of sitting out its 60 seconds during teardown.
  void TearDown() override {
    ReleaseImages();
    ServeTest::TearDown();
  }

  // The flag changes under the mutex, so a handler that has just tested it and is about to wait
  // cannot miss the wake-up. Calling this again when nothing is held has no effect.
  void ReleaseImages() {
    {
      std::lock_guard lock(mu_);
      hold_images_ = false;
    }
    images_cv_.notify_all();
  }

  void SetUp() override {
    ServeTest::SetUp();
    const pluvo::Time now = pluvo::Time::Now();
    fake_.server().Post("/api/v1/desktop-auth/authorizations", [this](const httplib::Request& req,
                                                                      httplib::Response& res) {
      // This runs on a thread of the fake server, while SignIn reads authorization_ on the test's
      // thread.
      std::lock_guard lock(mu_);
      // The request is kept because it holds the callback address and the state, which SignIn
      // needs to act as the browser.
      authorization_ = json::parse(req.body);
      Envelope(res, {{"expiresAt", pluvo::FormatRFC3339(pluvo::Time::Now().Add(600s))},
                     {"verificationUri", "https://web.example/desktop/authorize?flow=f1"}});
    });
    // Approves whatever code it is given, on the first request. The expiry times count from the
    // setup of the test: one hour for the access token and 720 hours, or 30 days, for the refresh
    // token.
    fake_.server().Post("/api/v1/desktop-auth/authorizations/exchange",
                        [now](const httplib::Request&, httplib::Response& res) {
                          Envelope(res, {{"status", "approved"},
                                         {"expiresAt", pluvo::FormatRFC3339(now.Add(3600s))},
                                         {"user",
                                          {{"id", "user-1"},
                                           {"name", "Ada"},
                                           {"email", "ada@example.com"},
                                           {"emailVerified", true},
                                           {"image", nullptr}}},
                                         {"accessToken", kOnlineToken},
                                         {"refreshToken", "refresh-token-2b"},
                                         {"refreshExpiresAt", pluvo::FormatRFC3339(now.Add(720h))},
                                         {"tokenType", "Bearer"}});
                        });
    fake_.server().Get("/api/v1/account/benefit-sources",
                       [](const httplib::Request&, httplib::Response& res) {
                         json sources = json::array();
                         // Two sources are offered so that the choice can be observed: the tests
                         // pick "team:a", the second one, and the gateway must then be told that
                         // and not "personal".
                         for (const char* key : {"personal", "team:a"}) {
                           sources.push_back({{"key", key},
                                              {"name", key},
                                              {"role", "owner"},
                                              {"available", true},
                                              {"reason", nullptr}});
                         }
                         Envelope(res, sources);
                       });
    fake_.server().Get("/api/v1/account/benefit-snapshot",
                       [](const httplib::Request& req, httplib::Response& res) {
                         Envelope(res, {{"source", req.get_param_value("source")}});
                       });

    // The gateway: the account's catalog and models, and images answered at once.
    fake_.server().Get(
        "/api/v1/models/catalog", [](const httplib::Request&, httplib::Response& res) {
          json model = pluvo::providers::quorvel::testing::ImageModel();
          model["image"].erase("countOptions");
          res.set_content(pluvo::providers::quorvel::testing::Manifest({model}).dump(),
                          "application/json");
        });
    // The account may use "image-1", the same id that the gateway later expects as the model of an
    // image request.
    fake_.server().Get("/api/v1/models/user", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data":[{"id":"image-1"}]})", "application/json");
    });
    fake_.server().Post(
        "/api/v1/images", [this](const httplib::Request& req, httplib::Response& res) {
          {
            // The request is recorded before any waiting, so a test can see that an image has
            // arrived while its answer is still held back.
            std::unique_lock lock(mu_);
            images_.push_back({req.get_header_value("Authorization"),
                               req.get_header_value("X-Quorvel-Benefit-Source"),
                               json::parse(req.body, nullptr, false),
                               req.get_header_value("Idempotency-Key")});
            // The condition variable serves two kinds of waiter, a test waiting for an image and
            // handlers waiting for release, so all are woken and each checks its own condition.
            images_cv_.notify_all();
            // Waiting gives up the mutex, so other requests can still be recorded. When nothing is
            // held the condition is already true and this returns at once; otherwise the answer
            // comes on release or after 60 seconds at the latest.
            images_cv_.wait_for(lock, 60s, [this] { return !hold_images_; });
          }
          // Built from the request's own idempotency key and the id of the signed-in user, after
          // the lock has been released.
          res.set_content(
              CompletedImageAnswer("user-1", req.get_header_value("Idempotency-Key")).dump(),
              "application/json");
        });
    fake_.Start();
  }

  // Adds the fake's address as the service address to whatever entries the caller passes. The list
  // is taken by value, so the caller's copy is not changed.
  std::vector<std::string> OnlineEnv(std::vector<std::string> extra = {}) const {
    extra.push_back("QUORVEL_KOLVANE_API_BASE_URL=" + fake_.url("/"));
    extra.push_back("QUORVEL_KOLVANE_BASE_URL=https://web.example");
    return Env(extra);
  }

  // serve on the test's workspace, with the stand-in as the business service and gateway.
  std::unique_ptr<Child> Serve() const {
    return std::make_unique<Child>(std::vector<std::string>{"--workspace", Workspace()},
                                   OnlineEnv());
  }

  // Signs in through the login route and the browser's return to the callback port.
  void SignIn(int port) {
    // Assertions in this helper end only the helper itself, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    OnlineAnswer begun = CallOnline(port, "POST", "/api/v1/account/login", R"({"intent":"login"})");
    ASSERT_EQ(begun.status, 200) << begun.body;
    const std::string login_id = begun.body["data"]["loginId"];
    std::string callback_uri, state;
    {
      // Nothing waits for the authorization request here: the login route is relied on to answer
      // only after it has reached the fake.
      std::lock_guard lock(mu_);
      callback_uri = authorization_["callbackUri"];
      state = authorization_["state"];
    }
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_EQ(callback_uri.rfind(prefix, 0), 0u) << callback_uri;
    // The number is read up to the first character that is not a digit, so a remainder of
    // "49152/callback" gives port 49152. This only works because the prefix was checked just
    // before.
    httplib::Client browser("127.0.0.1", std::stoi(callback_uri.substr(prefix.size())));
    // The state goes back exactly as the server sent it, with a code that the fake's exchange does
    // not examine.
    httplib::Result page = browser.Get("/callback?state=" + state + "&code=code-1");
    ASSERT_TRUE(page);
    // The callback page may be answered before the login is finished, so the login's status is
    // polled until it says completed.
    ASSERT_TRUE(pluvo::testsupport::Eventually(
        [&] {
          return CallOnline(port, "GET", "/api/v1/account/login/" + login_id)
                     .body["data"]["status"] == "completed";
        },
        10s));
  }

  // Signs in, chooses a benefit source and waits for the online route; the new project's id.
  void ReadyToGenerate(Child& child, int port, std::string* project_id) {
    // The project id is handed back through a pointer because gtest's fatal assertions need a
    // function that returns void. The benefit source is chosen before any image is sent, so each
    // image request can carry it.
    ASSERT_NO_FATAL_FAILURE(SignIn(port));
    OnlineAnswer chosen =
        CallOnline(port, "POST", "/api/v1/account/benefit-source", R"({"source":"team:a"})");
    ASSERT_EQ(chosen.status, 200) << chosen.body;
    json models;
    ASSERT_TRUE(pluvo::testsupport::Eventually(
        [&] {
          // The catalog loaded before the sign-in had no account; the client asks again.
          models = CallOnline(port, "GET", "/api/v1/generation/models?refresh=all").body;
          // The route is looked for in the text of the whole answer, so it does not matter where
          // in the answer it is listed.
          return models.dump().find(kRoute) != std::string::npos;
        },
        20s))
        << models["data"]["sources"].dump() << child.Stderr();
    OnlineAnswer project =
        CallOnline(port, "POST", "/api/v1/projects", R"({"name":"Night Market"})");
    ASSERT_EQ(project.status, 200) << project.body;
    *project_id = project.body["data"]["id"];
  }

  static std::string ImageMessage(const std::string& project_id, const std::string& prompt) {
    return json{
        {"kind", "image"}, {"routeId", kRoute}, {"projectId", project_id}, {"prompt", prompt}}
        .dump();
  }

  static constexpr char kRoute[] = "quorvel.image-1";

  FakeService fake_;
  // Guards authorization_, images_ and hold_images_, which the fake's handler threads and the test
  // both use.
  std::mutex mu_;
  json authorization_;
  // Image requests in the order of their arrival, added to across restarts of the server because
  // the fake keeps running.
  std::vector<ImagePost> images_;
  // While set, the gateway holds each image's answer.
  bool hold_images_ = false;
  // Signalled both when an image arrives and when held answers are released.
  std::condition_variable images_cv_;
};

TEST_F(OnlineGenerationTest, AnImageOfTheSignedInAccountCompletes) {
  Child child({"--workspace", Workspace()}, OnlineEnv());
  const int port = BannerPort(child);
  ASSERT_GT(port, 0);
  std::string project_id;
  ASSERT_NO_FATAL_FAILURE(ReadyToGenerate(child, port, &project_id));
  OnlineAnswer sent = CallOnline(port, "POST", "/api/v1/generation/sessions/s1/messages",
                                 ImageMessage(project_id, "a cat"));
  ASSERT_EQ(sent.status, 200) << sent.body << child.Stderr();
  const std::string id = sent.body["data"]["id"];
  json task;
  // A failed task ends the polling too, so the checks below report it at once with its details
  // instead of after a 30 second wait.
  EXPECT_TRUE(pluvo::testsupport::Eventually(
      [&] {
        task = CallOnline(port, "GET", "/api/v1/generation/tasks/" + id).body["data"];
        return task["status"] == "completed" || task["status"] == "succeeded" ||
               task["status"] == "failed";
      },
      30s))
      << task.dump().substr(0, 2000);
  EXPECT_NE(task["status"], "failed") << task.dump().substr(0, 2000) << child.Stderr();
  ASSERT_EQ(task["assets"].size(), 1u) << task.dump().substr(0, 2000);

  {
    std::lock_guard lock(mu_);
    // Exactly one entry shows that the image was not sent twice. The size is asserted first
    // because the checks below use the first entry.
    ASSERT_EQ(images_.size(), 1u);
    EXPECT_EQ(images_[0].authorization, std::string("Bearer ") + kOnlineToken);
    EXPECT_EQ(images_[0].benefit_source, "team:a");
    EXPECT_EQ(images_[0].body["prompt"], "a cat");
    EXPECT_EQ(images_[0].body["model"], "image-1");
  }
  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 10s), 0);
}

// Image messages sent while serve stops: each one is either accepted, and then its task is
// there after the restart, or refused as a server that is going away (503 with Retry-After,
// not an internal failure), or never reaches a server that has stopped listening.
TEST_F(OnlineGenerationTest, SubmitsDuringAStopAreKeptOrRefusedWithRetryAfter) {
  auto child = Serve();
  const int port = BannerPort(*child);
  ASSERT_GT(port, 0);
  std::string project_id;
  ASSERT_NO_FATAL_FAILURE(ReadyToGenerate(*child, port, &project_id));

  // The Retry-After text is kept beside the status because a refusal during the stop is only
  // correct when it carries that header.
  struct Sent {
    int status = 0;
    json body;
    std::string retry_after;
  };
  // Guards sent while the six senders add to it. After they are joined, the list is read without
  // it.
  std::mutex sent_mu;
  std::vector<Sent> sent;
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 6; ++t) {
    // The thread number is copied because the loop goes on changing t; the rest is shared by
    // reference, which needs the senders to be joined before these locals go away.
    senders.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", port);
      client.set_connection_timeout(2, 0);
      client.set_read_timeout(30, 0);
      for (int n = 0; !stop; ++n) {
        httplib::Result res = client.Post(
            "/api/v1/generation/sessions/s1/messages",
            ImageMessage(project_id, "cat " + std::to_string(t) + "-" + std::to_string(n)),
            "application/json");
        // A request without an answer is not recorded, so it counts neither as accepted nor as
        // refused. A sender leaves only when the process has ended, and otherwise tries again
        // after a short pause.
        if (!res) {
          // The server has gone: after its stop nothing more is answered.
          if (accepted > 0 && !child->Alive()) return;
          std::this_thread::sleep_for(10ms);
          continue;
        }
        Sent one{res->status, json::parse(res->body, nullptr, false),
                 res->get_header_value("Retry-After")};
        if (one.status == 200) ++accepted;
        std::lock_guard lock(sent_mu);
        sent.push_back(std::move(one));
      }
    });
  }
  // With 12 messages accepted, the stop is sure to meet a server that already has work of its own,
  // while all six senders keep sending.
  ASSERT_TRUE(pluvo::testsupport::Eventually([&] { return accepted >= 12; }, 60s))
      << child->Stderr();
  const std::optional<int> code = ExitCodeAfterSignal(*child, SIGTERM, 30s);
  // Set only after the process has ended, so that messages keep arriving through the whole
  // shutdown and not just up to the signal.
  stop = true;
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(code, 0) << child->Stderr();

  std::vector<std::string> ids;
  for (const Sent& one : sent) {
    if (one.status == 200) {
      ids.push_back(one.body["data"].value("id", ""));
      continue;
    }
    // A message that was answered but not accepted must be a 503 with a non-empty Retry-After, and
    // its text must not be the general internal error.
    EXPECT_EQ(one.status, 503) << one.body.dump() << child->Stderr();
    EXPECT_FALSE(one.retry_after.empty()) << one.body.dump();
    EXPECT_NE(one.body.value("message", ""), "internal error") << one.body.dump();
  }

  // Every accepted message's task is kept.
  child = Serve();
  const int again = BannerPort(*child);
  ASSERT_GT(again, 0);
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    OnlineAnswer task = CallOnline(again, "GET", "/api/v1/generation/tasks/" + id);
    // Only the presence of the task is checked and not its outcome, because an image that was
    // being generated when the stop came need not have completed.
    EXPECT_EQ(task.status, 200) << task.body;
  }
  EXPECT_EQ(ExitCodeAfterSignal(*child, SIGINT, 10s), 0);
}

// Images acknowledged while their route's one slot is taken wait unsent: a SIGTERM leaves them
// to the next start, which sends each once and completes it. Only the image the gateway had
// when the stop came is cut.
TEST_F(OnlineGenerationTest, ImagesWaitingForTheirSlotAtAStopAreSentOnceAfterTheRestart) {
  auto child = Serve();
  const int port = BannerPort(*child);
  ASSERT_GT(port, 0);
  std::string project_id;
  ASSERT_NO_FATAL_FAILURE(ReadyToGenerate(*child, port, &project_id));
  constexpr char kQueues[] = "/api/v1/settings/generation/queues";
  // The settings are read first because the change below sends back the revision they came with,
  // and because the id of the group is not known in advance.
  const json queues = CallOnline(port, "GET", kQueues).body["data"];
  std::string group;
  for (const json& g : queues["groups"]) {
    // Picks the group whose JSON mentions the online provider; if several do, the last one is
    // used.
    if (g.dump().find("quorvel") != std::string::npos) group = g.value("id", "");
  }
  ASSERT_FALSE(group.empty()) << queues.dump().substr(0, 2000);
  // A limit of 1 lets a single image of this group out at a time, so two of the three sent below
  // have to wait in the server's queue.
  OnlineAnswer limited =
      CallOnline(port, "PUT", kQueues,
                 json{{"revision", queues["revision"]}, {"limits", {{group, 1}}}}.dump());
  ASSERT_EQ(limited.status, 200) << limited.body;
  {
    std::lock_guard lock(mu_);
    // Set before the first message is sent. Otherwise the first image could complete and free the
    // slot, and a second would reach the gateway before the stop.
    hold_images_ = true;
  }

  std::vector<std::string> ids;
  for (int n = 0; n < 3; ++n) {
    OnlineAnswer sent = CallOnline(port, "POST", "/api/v1/generation/sessions/s1/messages",
                                   ImageMessage(project_id, "cat " + std::to_string(n)));
    // Each message is acknowledged with 200 although the gateway has not answered any image, so
    // the server owes all three after the restart.
    ASSERT_EQ(sent.status, 200) << sent.body << child->Stderr();
    ids.push_back(sent.body["data"]["id"]);
  }
  {
    std::unique_lock lock(mu_);
    // The stop must not come before the first image has reached the gateway, or none would be in
    // flight. The SIGTERM that follows allows 30 seconds, less than the 60 for which an answer can
    // be held, so the server cannot simply wait for the gateway.
    ASSERT_TRUE(images_cv_.wait_for(lock, 30s, [this] { return !images_.empty(); }))
        << child->Stderr();
  }
  // The gateway holds the first; the others wait for the slot.
  EXPECT_EQ(ExitCodeAfterSignal(*child, SIGTERM, 30s), 0) << child->Stderr();
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(images_.size(), 1u) << "the queue limit held only one";
  }
  // Released before the restart, so that the images sent by the next process are answered at once.
  ReleaseImages();

  child = Serve();
  const int again = BannerPort(*child);
  ASSERT_GT(again, 0);
  int completed = 0;
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    json task;
    EXPECT_TRUE(pluvo::testsupport::Eventually(
        [&] {
          task = CallOnline(again, "GET", "/api/v1/generation/tasks/" + id).body["data"];
          const std::string status = task.value("status", "");
          return status == "completed" || status == "succeeded" || status == "failed";
        },
        30s))
        << task.dump().substr(0, 2000) << child->Stderr();
    // A failed task is tolerated here because the image cut off by the stop may end that way; the
    // count below limits how many may.
    if (task.value("status", "") == "failed") continue;
    ++completed;
    EXPECT_EQ(task["assets"].size(), 1u) << task.dump().substr(0, 2000);
  }
  // Of the three images one was at the gateway when the stop came, so at least 3 - 1 = 2 must
  // complete.
  EXPECT_GE(completed, 2) << "the images that never left their queue are lost";
  {
    std::lock_guard lock(mu_);
    // One request came before the stop and two after it, which makes 3. A fourth would mean that
    // the interrupted image, or one of the waiting ones, was sent again.
    EXPECT_EQ(images_.size(), 3u) << "each image is sent once";
    std::set<std::string> keys;
    for (const ImagePost& post : images_) keys.insert(post.idempotency_key);
    // Three requests could also be one image sent twice and another left out. Three different
    // idempotency keys rule out a repeat under the same key.
    EXPECT_EQ(keys.size(), images_.size());
  }
  EXPECT_EQ(ExitCodeAfterSignal(*child, SIGINT, 10s), 0);
}

// The web target: the package manager has no catalog address and keeps only the online
// plug-in, so no catalog is read and nothing of the package directory is made; the online
// routes come from the gateway's public catalog.
TEST_F(OnlineGenerationTest, TheWebTargetServesOnlyTheOnlinePlugin) {
  fake_.server().Get("/api/auth/get-session", [](const httplib::Request& req,
                                                 httplib::Response& res) {
    // Only this exact cookie has a session. Requests without it get 401, so the listing below has
    // to send the cookie along.
    if (req.get_header_value("Cookie") != "s=web") {
      res.status = 401;
      return;
    }
    const pluvo::Time until = pluvo::Time::Now().Add(3600s);
    res.set_content(
        json{{"session",
              {{"id", "sid"}, {"userId", "user-1"}, {"expiresAt", pluvo::FormatRFC3339(until)}}},
             {"user",
              {{"id", "user-1"},
               {"name", "Ada"},
               {"email", "ada@example.com"},
               {"emailVerified", true},
               {"image", nullptr}}}}
            .dump(),
        "application/json");
  });
  // The public catalog lies on a path of its own, apart from the account's catalog that the
  // fixture serves.
  fake_.server().Get("/ai/api/v1/generation/catalog",
                     [](const httplib::Request&, httplib::Response& res) {
                       json model = pluvo::providers::quorvel::testing::ImageModel();
                       res.set_content(pluvo::providers::quorvel::testing::Manifest({model}).dump(),
                                       "application/json");
                     });
  // This address exists only to be noticed: the fake counts requests to it, and one that did
  // arrive would get an error instead of a catalog.
  fake_.server().Get("/plugin-catalog",
                     [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  // A plug-in catalog address is set on purpose, so that the absence of requests shows it is
  // ignored on this target and not merely missing from the environment.
  Child child({"--workspace", Workspace()},
              OnlineEnv(WebTargetEnv(
                  {"QUORVEL_WEB_ORIGIN=https://studio.example",
                   "QUORVEL_MODEL_PLUGIN_CATALOG_URL=" + fake_.url("/plugin-catalog")})));
  const int port = BannerPort(child);
  ASSERT_GT(port, 0);

  httplib::Client client("127.0.0.1", port);
  std::string listed;
  EXPECT_TRUE(pluvo::testsupport::Eventually(
      [&] {
        httplib::Result models = client.Get("/api/v1/generation/models", {{"Cookie", "s=web"}});
        // No answer counts as an empty listing, so the polling goes on while the server is still
        // getting ready.
        listed = models ? models->body : "";
        return listed.find("quorvel.image-1") != std::string::npos;
      },
      20s))
      << listed.substr(0, 2000) << child.Stderr();
  // Checked after the online route has appeared, when the server has already loaded a catalog, so
  // a read of the plug-in catalog at startup would have had time to show.
  EXPECT_EQ(fake_.Count("GET /plugin-catalog"), 0);
  EXPECT_FALSE(std::filesystem::exists(Workspace() + "/.quorvel-pluvo/model-plugins"));
  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 10s), 0);
}

}  // namespace
