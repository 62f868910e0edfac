/*
 * Drives the client over real HTTP against a local fake business service and pins its answers down
 * to the exact error text. A test registers handlers on the fake, builds a client, makes calls,
 * then compares both the returned value and the requests the fake recorded, so a refusal that must
 * happen before sending shows up as an unchanged count. Handlers run beside the test body, so an
 * answer that changes between calls sits behind an atomic or a mutex. The last part runs calls
 * through CallBound with a scripted account whose token and revision decide whether a refused call
 * is tried again.
 */
#include "packages/commercialruntime/kolvaneapi/kolvaneapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/commercialruntime/kolvaneapi/bound_call.h"
#include "packages/commercialruntime/testing/fake_business.h"

namespace pluvo::commercialruntime::kolvaneapi {
namespace {

using nlohmann::json;
using testing::PackEnvelope;
using testing::FakeBusinessService;
using testing::SeenRequest;

// The pairs sit on both sides of each rule: 64 characters pass and 65 fail, and a dot or hyphen is
// accepted inside "Pack_1.v-2" but not as the first character. The slash, blank and plus cases
// matter because these identifiers become parts of request paths.
TEST(KolvaneIDTest, AcceptsOnlyShortPlainIdentifiers) {
  struct Case {
    std::string id;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a", true},          {std::string(64, 'x'), true},   {"Pack_1.v-2", true},
      {"", false},          {std::string(65, 'x'), false},  {".hidden", false},
      {"-x", false},        {"a/b", false},                 {"a b", false},
      {"a+b", false},       {"é", false},
  };
  // The check is non-fatal and prints the identifier, so one wrong case does not hide the others.
  for (const Case& c : cases) EXPECT_EQ(ValidMarketplaceID(c.id), c.valid) << c.id;
}

TEST(KolvaneClientTest, BaseURLsAreNormalisedOrRefused) {
  FakeBusinessService fake;
  fake.server().Get("/prefix/api/v1/prompt-packs/catalog",
                    [](const httplib::Request&, httplib::Response& res) { PackEnvelope(res, json::array()); });
  fake.Start();
  // Outer blanks and the whole run of trailing slashes are dropped, while the path "/prefix" is
  // kept. Endpoint paths are appended to this base, so a leftover slash would give
  // "/prefix//api/..." and miss the handler above.
  Result<Client> client = Client::New("  " + fake.url("/prefix///") + " ");
  PLUVO_ASSERT_OK(client);
  EXPECT_EQ(client->base_url(), fake.url("/prefix"));
  PLUVO_ASSERT_OK(client->Catalog(Context::Background()));
  // The comparison of base_url() covers just the stored text; this count shows that requests
  // really go out under the prefix.
  EXPECT_EQ(fake.Count("GET /prefix/api/v1/prompt-packs/catalog"), 1);

  const std::string kHTTPS =
      "Kolvane base URL must use HTTP(S) without credentials, queries or fragments";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"ftp://example.com", kHTTPS},
      {"https://user:pw@example.com", kHTTPS},
      {"https://example.com/?a=1", kHTTPS},
      {"https://example.com/#top", kHTTPS},
      {"example.com", "invalid Kolvane base URL"},
      {"", "invalid Kolvane base URL"},
      {"https://", "invalid Kolvane base URL"},
  };
  for (const auto& [url, message] : refused) {
    Result<Client> bad = Client::New(url);
    ASSERT_FALSE(bad.ok()) << url;
    EXPECT_EQ(bad.error().Message(), message) << url;
  }
}

// GoogleTest builds a new fixture for each test, so the fake's handlers and recorded requests
// start empty every time and absolute counts can be compared.
class KolvaneExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_.Start(); }
  // The token is captured by value because the client keeps the function and calls it long after
  // this argument is gone.
  Client Make(std::string token = "tok") {
    Result<Client> c = Client::New(fake_.url(), {}, [token](const Context&) -> Result<std::string> {
      return token;
    });
    // ASSERT_TRUE returns without a value and would not compile in a function that returns a
    // Client, hence the non-fatal check.
    EXPECT_TRUE(c.ok());
    return *c;
  }
  FakeBusinessService fake_;
  Context ctx_ = Context::Background();
};

TEST_F(KolvaneExchangeTest, EnvelopesMustCarryTheTextCodeZero) {
  // Picks the answer of the single handler. It is atomic because the handler reads it on a service
  // thread while the test body sets it.
  std::atomic<int> variant{0};
  fake_.server().Get("/api/v1/prompt-packs/catalog", [&](const httplib::Request&,
                                                         httplib::Response& res) {
    switch (variant.load()) {
      // The code here is the number 0 and everything else is well formed, so the refusal comes
      // from the JSON type alone: only the text "0" means success.
      case 0:
        res.set_content(R"({"code":0,"data":[],"message":""})", "application/json");
        break;
      case 1:
        res.set_content(R"({"code":"1","data":[],"message":"nope"})", "application/json");
        break;
      // A null data member is a valid answer and a missing message does no harm; compare the next
      // case, where data is absent altogether and the answer is refused.
      case 2:
        res.set_content(R"({"code":"0","data":null})", "application/json");
        break;
      case 3:
        res.set_content(R"({"code":"0"})", "application/json");
        break;
      case 4:
        res.status = 401;
        break;
      case 5:
        res.status = 403;
        break;
      case 6:
        res.status = 500;
        break;
      case 7:
        // Leading blanks are legal JSON, so this 3 MiB text would decode if it were read whole.
        // The failure can therefore only come from the read limit, which leaves nothing but
        // blanks.
        res.set_content(std::string(3 << 20, ' ') + R"({"code":"0","data":[]})",
                        "application/json");
        break;
    }
  });
  Client client = Make();
  variant = 0;
  auto number = client.Catalog(ctx_);
  EXPECT_TRUE(Is(number.error(), ErrUnavailable()));
  EXPECT_EQ(number.error().Message(), "Kolvane is unavailable: invalid response envelope");
  variant = 1;
  EXPECT_EQ(client.Catalog(ctx_).error().Message(),
            "Kolvane is unavailable: invalid response envelope");
  variant = 2;
  auto null_list = client.Catalog(ctx_);
  PLUVO_ASSERT_OK(null_list);
  // Two layers have to be looked at: the Result is ok, yet the optional inside is empty. This
  // keeps a null list distinct from a list with no entries.
  EXPECT_FALSE(null_list->has_value());
  variant = 3;
  EXPECT_EQ(client.Catalog(ctx_).error().Message(), "Kolvane is unavailable: invalid response data");
  variant = 4;
  // Statuses map to different error kinds: 401 asks for sign-in, 403 is a refusal, and 500 means
  // unavailable with the status in the text. The distinction has to hold because CallBound
  // refreshes the token after a 401.
  EXPECT_TRUE(Is(client.Catalog(ctx_).error(), ErrAuthenticationRequired()));
  variant = 5;
  EXPECT_TRUE(Is(client.Catalog(ctx_).error(), ErrRejected()));
  variant = 6;
  EXPECT_EQ(client.Catalog(ctx_).error().Message(), "Kolvane is unavailable: status 500");
  variant = 7;  // cut at 2 MiB, so it no longer decodes
  EXPECT_TRUE(Is(client.Catalog(ctx_).error(), ErrUnavailable()));
  // The catalog is public: no token goes with it.
  EXPECT_EQ(fake_.Last("GET /api/v1/prompt-packs/catalog").authorization, "");
}

TEST_F(KolvaneExchangeTest, TokensAndIdentifiersAreCheckedBeforeSending) {
  fake_.server().Post(R"(/api/v1/prompt-packs/([^/]+)/claim-free)",
                      [](const httplib::Request&, httplib::Response& res) { PackEnvelope(res, nullptr); });
  // Blanks around the token are trimmed before the header is built, so "  tok  " is sent as
  // "Bearer tok". The claim takes no further input but still posts an empty JSON object.
  PLUVO_ASSERT_OK(Make("  tok  ").ClaimFree(ctx_, "pack-1"));
  SeenRequest seen = fake_.Last("POST /api/v1/prompt-packs/pack-1/claim-free");
  EXPECT_EQ(seen.authorization, "Bearer tok");
  EXPECT_EQ(seen.body, "{}");

  // After trimming nothing is left, which counts as having no token; a client built without a
  // token function fails with the same error kind.
  Error blank = Make("   ").ClaimFree(ctx_, "pack-1");
  EXPECT_TRUE(Is(blank, ErrAuthenticationRequired()));
  EXPECT_EQ(blank.Message(), "Kolvane authentication is required: account token is unavailable");
  Result<Client> anonymous = Client::New(fake_.url());
  EXPECT_TRUE(Is(anonymous->ClaimFree(ctx_, "pack-1"), ErrAuthenticationRequired()));

  // This client has a usable token, so the errors below can only come from the identifier checks.
  Client client = Make();
  EXPECT_EQ(client.ClaimFree(ctx_, "../x").Message(), "invalid package id");
  EXPECT_EQ(client.SubmitRelease(ctx_, ".x", "k", "1", "a.qvpack").error().Message(),
            "invalid package id");
  EXPECT_EQ(client.TeamCatalog(ctx_, "a b").error().Message(), "invalid team id");
  EXPECT_EQ(client.TeamRequest(ctx_, "GET", "a/b", "", pluvo::json::Raw()).error().Message(),
            "invalid team id");
  // The team id "t" is valid and the package id is not; one message covers the pair.
  EXPECT_EQ(client.TeamMaintenance(ctx_, "t", "p+q", pluvo::json::Raw("{}")).error().Message(),
            "invalid team package identity");
  // The scope decides whether a team id belongs in the call: "market" must come without one,
  // "team" needs one, and any other scope is refused.
  EXPECT_EQ(client.PublicationTarget(ctx_, "p", "market", "t", "").error().Message(),
            "invalid publication target");
  EXPECT_EQ(client.PublicationTarget(ctx_, "p", "team", "", "").error().Message(),
            "invalid publication target");
  EXPECT_EQ(client.PublicationTarget(ctx_, "p", "world", "", "").error().Message(),
            "invalid publication target");
  // Only the first claim reached the service. Every later call in this test failed before a
  // request was made.
  EXPECT_EQ(fake_.seen().size(), 1u);
}

TEST_F(KolvaneExchangeTest, DownloadsStayWithinTheLimit) {
  std::atomic<int> variant{0};
  fake_.server().Get(R"(/api/v1/prompt-packs/releases/([^/]+)/artifact)",
                     [&](const httplib::Request&, httplib::Response& res) {
                       switch (variant.load()) {
                         // With a declared length the client can refuse 11 bytes against a limit
                         // of 10 before the sink receives anything, which is why got stays empty.
                         case 0:  // declared 11 bytes
                           res.set_content(std::string(11, 'a'), "application/octet-stream");
                           break;
                         // A chunked answer announces no size, so the excess is noticed only while
                         // or after the bytes pass through.
                         case 1:  // 11 bytes without a declared length
                           res.set_chunked_content_provider(
                               "application/octet-stream", [](size_t, httplib::DataSink& sink) {
                                 sink.write("aaaaaaaaaaa", 11);
                                 sink.done();
                                 return true;
                               });
                           break;
                         // A successful status with an empty body is an invalid size too: a
                         // download must bring at least one byte.
                         case 2:
                           res.status = 200;
                           break;
                         // Exactly 10 bytes under a limit of 10 succeed, so the limit is
                         // inclusive.
                         case 3:
                           res.set_content(std::string(10, 'b'), "application/octet-stream");
                           break;
                         case 4:
                           res.status = 302;
                           res.set_header("Location", "/elsewhere");
                           break;
                       }
                     });
  Client client = Make();
  std::string got;
  auto sink = [&](std::string_view chunk) {
    got += chunk;
    return Error();
  };
  variant = 0;
  EXPECT_EQ(client.DownloadArtifact(ctx_, "rel-1", sink, 10).Message(), "package exceeds size limit");
  EXPECT_EQ(got, "");
  variant = 1;
  EXPECT_EQ(client.DownloadArtifact(ctx_, "rel-1", sink, 10).Message(),
            "invalid package download size");
  // The sink has already taken all 11 bytes when the call fails. A caller must not use what it
  // collected until DownloadArtifact has returned without an error.
  EXPECT_EQ(got.size(), 11u);
  // The sink appends, so bytes from the failed call would spoil the comparison with ten 'b'
  // characters further down.
  got.clear();
  variant = 2;
  EXPECT_EQ(client.DownloadArtifact(ctx_, "rel-1", sink, 10).Message(),
            "invalid package download size");
  variant = 3;
  PLUVO_ASSERT_OK(client.DownloadArtifact(ctx_, "rel-1", sink, 10));
  EXPECT_EQ(got, std::string(10, 'b'));
  EXPECT_EQ(fake_.Last("GET /api/v1/prompt-packs/releases/rel-1/artifact").authorization,
            "Bearer tok");
  variant = 4;  // not followed
  EXPECT_EQ(client.DownloadArtifact(ctx_, "rel-1", sink, 10).Message(),
            "Kolvane is unavailable: download status 302");
  EXPECT_EQ(fake_.Count("GET /elsewhere"), 0);
  // The release id and the limit are checked before sending and share one message; a limit of 0 is
  // refused, not read as "no limit".
  EXPECT_EQ(client.DownloadArtifact(ctx_, "rel/1", sink, 10).Message(), "invalid release download");
  EXPECT_EQ(client.DownloadArtifact(ctx_, "rel-1", sink, 0).Message(), "invalid release download");
}

// The exchange limit bounds connecting and each stretch without progress, not a whole
// download that keeps moving.
TEST_F(KolvaneExchangeTest, SlowDownloadsThatProgressOutlastTheExchangeLimit) {
  fake_.server().Get(R"(/api/v1/prompt-packs/releases/([^/]+)/artifact)",
                     [&](const httplib::Request&, httplib::Response& res) {
                       res.set_chunked_content_provider(
                           "application/octet-stream", [&](size_t, httplib::DataSink& sink) {
                             // Five pauses of 400 ms make about 2 s in total, twice the 1 s limit
                             // set below, while each single pause stays well under it. A limit on
                             // the whole transfer would fail here; one on idle time does not.
                             for (int i = 0; i < 5; ++i) {
                               sink.write("chunk", 5);
                               std::this_thread::sleep_for(std::chrono::milliseconds(400));
                             }
                             sink.done();
                             return true;
                           });
                     });
  Result<Client> client = Client::New(
      fake_.url(), {.timeout = std::chrono::seconds(1)},
      [](const Context&) -> Result<std::string> { return std::string("tok"); });
  PLUVO_ASSERT_OK(client);
  std::string got;
  auto sink = [&](std::string_view chunk) {
    got += chunk;
    return Error();
  };
  // The byte limit of 1 MiB is far above the 25 bytes sent, so only timing can make this call
  // fail.
  PLUVO_ASSERT_OK(client->DownloadArtifact(ctx_, "rel-1", sink, 1 << 20));
  EXPECT_EQ(got, "chunkchunkchunkchunkchunk");
}

TEST_F(KolvaneExchangeTest, UploadsGoOnlyToTheGrantedSlot) {
  json slot;
  // Guards the slot, which the test body replaces between calls and the handler reads on a service
  // thread.
  std::mutex mu;
  fake_.server().Post("/api/v1/prompt-packs/uploads", [&](const httplib::Request&,
                                                          httplib::Response& res) {
    std::lock_guard lock(mu);
    PackEnvelope(res, slot);
  });
  fake_.server().Put("/bucket/obj", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
  });
  Client client = Make();
  const json kHeaders = {{"Content-Type", "application/vnd.quorvel.prompt-pack"}};
  struct Case {
    std::string label;
    json slot;
    std::string error;  // empty: accepted
  };
  // Each refused case differs from the accepted first one in a single part, so its error points to
  // that part. Plain http passes for the base URL's own host but not for another, user information
  // is refused even over https, and the headers must be exactly the one pack content type.
  const std::vector<Case> cases = {
      {"same host over http", {{"objectKey", "k1"}, {"uploadUrl", fake_.url("/bucket/obj")}, {"headers", kHeaders}}, ""},
      {"other http host", {{"objectKey", "k1"}, {"uploadUrl", "http://localhost:1/bucket/obj"}, {"headers", kHeaders}}, "Kolvane is unavailable: invalid upload destination"},
      {"user information", {{"objectKey", "k1"}, {"uploadUrl", "https://u@example.com/x"}, {"headers", kHeaders}}, "Kolvane is unavailable: invalid upload destination"},
      {"no object key", {{"objectKey", ""}, {"uploadUrl", fake_.url("/bucket/obj")}, {"headers", kHeaders}}, "Kolvane is unavailable: invalid upload destination"},
      {"extra header", {{"objectKey", "k1"}, {"uploadUrl", fake_.url("/bucket/obj")}, {"headers", {{"Content-Type", "application/vnd.quorvel.prompt-pack"}, {"X-Extra", "1"}}}}, "Kolvane is unavailable: invalid upload headers"},
      {"other type", {{"objectKey", "k1"}, {"uploadUrl", fake_.url("/bucket/obj")}, {"headers", {{"Content-Type", "application/zip"}}}}, "Kolvane is unavailable: invalid upload headers"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      slot = c.slot;
    }
    // Taken before the call because the accepted case has already added a PUT; a refused slot must
    // leave the number as it was.
    int puts = fake_.Count("PUT /bucket/obj");
    Result<std::string> key = client.UploadSubmission(ctx_, "pack.qvpack", "archive-bytes");
    if (c.error.empty()) {
      PLUVO_ASSERT_OK(key) << c.label;
      EXPECT_EQ(*key, "k1");
      SeenRequest put = fake_.Last("PUT /bucket/obj");
      EXPECT_EQ(put.body, "archive-bytes");
      // The slot request carries no account token; that goes only to the business service.
      EXPECT_EQ(put.authorization, "");
      EXPECT_EQ(put.content_type, "application/vnd.quorvel.prompt-pack");
      // The size announced when asking for the slot is the byte count of the archive:
      // "archive-bytes" has 13.
      EXPECT_EQ(json::parse(fake_.Last("POST /api/v1/prompt-packs/uploads").body),
                (json{{"filename", "pack.qvpack"}, {"size", 13}}));
    } else {
      ASSERT_FALSE(key.ok()) << c.label;
      EXPECT_EQ(key.error().Message(), c.error) << c.label;
      EXPECT_EQ(fake_.Count("PUT /bucket/obj"), puts) << c.label;
    }
  }
  {
    std::lock_guard lock(mu);
    // The loop ended with a slot of the wrong content type. Without going back to the accepted
    // one, the call below would fail on its headers and never reach the callback.
    slot = cases[0].slot;
  }
  // The before-upload check stops the bytes.
  int puts = fake_.Count("PUT /bucket/obj");
  Result<std::string> stopped = client.UploadSubmission(
      ctx_, "pack.qvpack", "bytes", [] { return Error("sign-in moved"); });
  // The callback's error comes back with its own text, not wrapped as an unavailable service.
  EXPECT_EQ(stopped.error().Message(), "sign-in moved");
  EXPECT_EQ(fake_.Count("PUT /bucket/obj"), puts);
}

TEST_F(KolvaneExchangeTest, PublicationIdentitiesMustEchoTheTarget) {
  json answer;
  std::mutex mu;
  fake_.server().Post("/api/v1/prompt-packs/publication-targets",
                      [&](const httplib::Request&, httplib::Response& res) {
                        std::lock_guard lock(mu);
                        PackEnvelope(res, answer);
                      });
  Client client = Make();
  {
    std::lock_guard lock(mu);
    answer = {{"publicationId", "pub-1"},
              {"version", "1.2.0"},
              {"target", {{"scope", "team"}, {"teamId", "t1"}}},
              {"teamRevision", 3},
              {"sourcePackageIds", {"src"}}};
  }
  // The empty publication id means none is known yet, and it is left out of the request's target
  // instead of being sent as an empty text.
  Result<PublicationIdentity> ok = client.PublicationTarget(ctx_, "local.1", "team", "t1", "");
  PLUVO_ASSERT_OK(ok);
  EXPECT_EQ(ok->publication_id, "pub-1");
  EXPECT_EQ(json::parse(fake_.Last("POST /api/v1/prompt-packs/publication-targets").body),
            (json{{"localPackageId", "local.1"}, {"target", {{"scope", "team"}, {"teamId", "t1"}}}}));
  {
    std::lock_guard lock(mu);
    // The request named no publication id in its target, so an answer whose target has one does
    // not match, although scope and team still agree.
    answer["target"]["publicationId"] = "other";
  }
  EXPECT_EQ(client.PublicationTarget(ctx_, "local.1", "team", "t1", "").error().Message(),
            "Kolvane is unavailable: invalid publication identity");
  {
    std::lock_guard lock(mu);
    // The target matches again, which leaves the leading dot in ".bad" as the only reason for the
    // refusal: identifiers in answers are held to the same rule as those passed in.
    answer["target"] = {{"scope", "team"}, {"teamId", "t1"}};
    answer["publicationId"] = ".bad";
  }
  EXPECT_TRUE(Is(client.PublicationTarget(ctx_, "local.1", "team", "t1", "").error(),
                 ErrUnavailable()));
}

TEST_F(KolvaneExchangeTest, PublisherRecordsAndTeamRequests) {
  fake_.server().Get("/api/v1/prompt-packs/mine", [](const httplib::Request&, httplib::Response& res) {
    PackEnvelope(res, json::array({
                      {{"id", "a"}, {"name", "A"}, {"description", ""}, {"mode", "PUBLIC_SALE"}, {"status", "ACTIVE"}, {"price", 0}, {"currency", "CNY"}, {"currentReleaseId", "r1"}, {"downloadUrl", "https://x/y"}, {"canDownload", false}},
                      {{"id", "b"}, {"name", "B"}, {"description", ""}, {"mode", "PUBLIC_SALE"}, {"status", "ACTIVE"}, {"price", 0}, {"currency", "CNY"}, {"currentReleaseId", "r2"}, {"downloadUrl", nullptr}, {"canDownload", true}},
                      {{"id", "c"}, {"name", "C"}, {"description", ""}, {"mode", "PUBLIC_SALE"}, {"status", "DRAFT"}, {"price", 0}, {"currency", "CNY"}, {"currentReleaseId", nullptr}, {"downloadUrl", "https://x/z"}},
                  }));
  });
  fake_.server().Get("/api/v1/teams", [](const httplib::Request&, httplib::Response& res) {
    PackEnvelope(res, json{{"teams", json::array({"t1"})}});
  });
  fake_.server().Delete(R"(/api/v1/teams/([^/]+)/members/([^/]+))",
                        [](const httplib::Request&, httplib::Response& res) { PackEnvelope(res, true); });
  Client client = Make();
  auto records = client.PublisherPackages(ctx_);
  PLUVO_ASSERT_OK(records);
  ASSERT_EQ(records->size(), 3u);
  // can_download does not follow the service's canDownload member. Record a says false but has a
  // current release and a download URL, giving true; b says true but its URL is null, giving
  // false; c has a URL but is a draft without a current release, giving false.
  EXPECT_TRUE((*records)[0].can_download);
  EXPECT_FALSE((*records)[1].can_download);
  EXPECT_FALSE((*records)[2].can_download);

  // An empty team id is allowed here and addresses the team collection itself, and an empty Raw
  // sends no body.
  auto teams = client.TeamRequest(ctx_, "GET", "", "", pluvo::json::Raw());
  PLUVO_ASSERT_OK(teams);
  EXPECT_EQ(json::parse(teams->text()), (json{{"teams", {"t1"}}}));
  // The suffix follows the team id in the path, and a body is sent even with DELETE. The answer's
  // data is handed back as JSON text, so a bare true arrives as "true".
  auto removed = client.TeamRequest(ctx_, "DELETE", "t1", "/members/u1", pluvo::json::Raw("{}"));
  PLUVO_ASSERT_OK(removed);
  EXPECT_EQ(removed->text(), "true");
  EXPECT_EQ(fake_.Last("DELETE /api/v1/teams/t1/members/u1").body, "{}");
}

// A stand-in account: a credential per sign-in and a count of refreshes.
class ScriptedAccount : public Account {
 public:
  Result<account::Credential> CurrentCredential(const Context&) override {
    std::lock_guard lock(mu_);
    return current_;
  }
  // Ignores which token was refused and hands out "fresh", the one token the handler below
  // accepts. With switch_on_refresh_ set it also raises the revision, which makes the result
  // belong to another sign-in.
  Result<account::Credential> RefreshRejected(const Context&, std::string_view) override {
    std::lock_guard lock(mu_);
    ++refreshes_;
    current_.access_token = "fresh";
    if (switch_on_refresh_) current_.revision++;
    return current_;
  }
  // Runs fn with the mutex held, so the sign-in cannot change meanwhile. fn must not call back
  // into this account: the mutex is not recursive and would deadlock.
  Error WithCredential(const account::Credential& cred, const std::function<Error()>& fn) override {
    std::lock_guard lock(mu_);
    if (!SameSignIn(cred, current_)) return account::ErrSignInExpired();
    return fn();
  }
  // The tests set and read these members directly, without the lock, so they may do so only
  // between calls.
  account::Credential current_{.revision = 1, .access_token = "stale", .subject_id = "u"};
  bool switch_on_refresh_ = false;
  int refreshes_ = 0;
  std::mutex mu_;
};

TEST_F(KolvaneExchangeTest, BoundCallsRefreshOnceAndStayWithTheirSignIn) {
  fake_.server().Get("/api/v1/prompt-packs/mine", [](const httplib::Request& req,
                                                     httplib::Response& res) {
    // Any token but "fresh" gets 401, so a call that starts with "stale" can succeed only after a
    // refresh.
    if (req.get_header_value("Authorization") != "Bearer fresh") {
      res.status = 401;
      return;
    }
    PackEnvelope(res, json::array());
  });
  Result<Client> base = Client::New(fake_.url());
  ScriptedAccount acct;
  // A copy, so it keeps revision 1 whatever the account does later. That lets the second part
  // below present an outdated sign-in.
  account::Credential cred = acct.current_;
  auto list = [&](const Client& c) { return c.PublisherPackages(ctx_).error(); };
  // The first attempt sends "stale" and gets 401, one refresh gives "fresh" under the same
  // revision, and the second attempt succeeds: two requests and one refresh.
  PLUVO_ASSERT_OK(CallBound(ctx_, acct, cred, *base, list));
  EXPECT_EQ(acct.refreshes_, 1);
  EXPECT_EQ(fake_.Count("GET /api/v1/prompt-packs/mine"), 2);

  // A refresh that lands on another sign-in stops the call.
  acct.current_.access_token = "stale";
  acct.switch_on_refresh_ = true;
  EXPECT_TRUE(Is(CallBound(ctx_, acct, cred, *base, list), account::ErrSignInExpired()));
  // One request more than before: the refused attempt went out, then the refresh raised the
  // revision to 2 while cred still holds 1, so nothing was sent again.
  EXPECT_EQ(fake_.Count("GET /api/v1/prompt-packs/mine"), 3);
  // Refused twice: no third attempt.
  cred = acct.current_;
  // The refresh must stay within the sign-in again, or the call would stop after one attempt and
  // the limit on retries would go untested.
  acct.switch_on_refresh_ = false;
  int before = fake_.Count("GET /api/v1/prompt-packs/mine");
  // The service would accept "fresh", so the refusal is made up here: the request is sent and
  // counted, but its result is dropped and an authentication error reported each time.
  auto always_refused = [&](const Client& c) -> Error {
    (void)c.PublisherPackages(ctx_);
    return ErrAuthenticationRequired();
  };
  EXPECT_TRUE(Is(CallBound(ctx_, acct, cred, *base, always_refused), ErrAuthenticationRequired()));
  EXPECT_EQ(fake_.Count("GET /api/v1/prompt-packs/mine") - before, 2);
}

}  // namespace
}  // namespace pluvo::commercialruntime::kolvaneapi
