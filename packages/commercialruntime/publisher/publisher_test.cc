/*
 * Runs the publisher service against a local fake of the business service, with a real HTTP round
 * trip and a test account. The fixture's fields decide what the fake answers, and the fake's
 * request log shows what was sent. Time comes from a field too, so expiry is tested without
 * waiting. Handlers, clock and test body share those fields under one mutex, which a test must
 * release before it calls the service.
 */
#include "packages/commercialruntime/publisher/publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/commercialruntime/testing/fake_business.h"

namespace pluvo::commercialruntime::publisher {
namespace {

using nlohmann::json;
using testing::PackEnvelope;
using testing::FakeBusinessService;
using testing::TestAccount;

// The publishing endpoints of the business service: an upload is inspected as the package the
// test names, drafts and releases are recorded.
class PublisherTest : public ::testing::Test {
 protected:
  // Handlers are registered before Start, and the account and the service are built after it
  // because they need the server's URL.
  void SetUp() override {
    auto& s = fake_.server();
    // Echoes the requested target and gives the identity from the fixture. Its version is set
    // separately from the inspection's, which lets a test make the two disagree.
    s.Post("/api/v1/prompt-packs/publication-targets",
           [this](const httplib::Request& req, httplib::Response& res) {
             json body = json::parse(req.body);
             std::lock_guard lock(mu_);
             PackEnvelope(res, {{"publicationId", publication_id_},
                            {"version", identity_version_},
                            {"target", body["target"]},
                            {"sourcePackageIds", {"origin-pack"}}});
           });
    testing::ServeUploadSlot(fake_);
    // Reports publication_id_ whatever was uploaded, so a preparation succeeds only when it asks
    // for that id.
    s.Post("/api/v1/prompt-packs/uploads/inspect",
           [this](const httplib::Request&, httplib::Response& res) {
             std::lock_guard lock(mu_);
             PackEnvelope(res, {{"package",
                             {{"id", publication_id_}, {"name", "Pack"}, {"description", "About"}}},
                            {"existingPackage", existing_}});
           });
    // With fail_drafts_ set, the submission breaks off at its first remote write, after the terms
    // have been fixed.
    s.Post("/api/v1/prompt-packs/drafts", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (fail_drafts_) {
        res.status = 500;
        return;
      }
      PackEnvelope(res, nullptr);
    });
    // Returns the version it was sent, as Submit rejects a release whose version differs from the
    // prepared one.
    s.Post(R"(/api/v1/prompt-packs/([^/]+)/releases)",
           [this](const httplib::Request& req, httplib::Response& res) {
             json body = json::parse(req.body);
             PackEnvelope(res, {{"id", "rel-1"}, {"version", body["version"]}, {"status", "PENDING"}});
           });
    s.Get(R"(/api/v1/prompt-packs/teams/([^/]+)/packages)",
          [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mu_);
            PackEnvelope(res, team_catalog_);
          });
    testing::ServeRefresh(fake_);
    fake_.Start();
    account_ = std::make_unique<TestAccount>(fake_.url());
    account_->SignIn();
    auto svc = Service::New({.base_url = fake_.url(),
                             .account = kolvaneapi::AccountOf(account_->service.get()),
                             .maximum_bytes = 1 << 20,
                             .now = [this] {
                               std::lock_guard lock(mu_);
                               return now_;
                             }});
    PLUVO_ASSERT_OK(svc);
    svc_ = std::move(svc).value();
  }

  // Records its arguments as "id@version from source", so a test can see which identity the
  // service passed on. The file name is captured by value because the returned function outlives
  // this call.
  ExportFunc Exporter(std::string file_name = "My Pack.qvpack") {
    return [this, file_name](std::string_view pub, std::string_view version,
                             const std::vector<std::string>& sources) -> Result<ExportedArchive> {
      exported_ = std::string(pub) + "@" + std::string(version) + " from " + sources.at(0);
      return ExportedArchive{.file_name = file_name, .data = "archive-of-" + std::string(pub)};
    };
  }
  Result<Preparation> PrepareMarket() {
    return svc_->PrepareTarget(ctx_, "local.1", "market", "", "", Exporter());
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

  FakeBusinessService fake_;
  std::unique_ptr<TestAccount> account_;
  std::unique_ptr<Service> svc_;
  Context ctx_ = Context::Background();
  std::string exported_;

  // Guards the fields below, which server threads read while the test thread changes them. It is
  // not recursive: holding it across a service call would block the handlers and the clock, hence
  // the small scopes in the tests.
  std::mutex mu_;
  Time now_ = Time::Now();
  std::string publication_id_ = "pub-1";
  std::string identity_version_ = "1.0.0";
  json existing_ = nullptr;
  json team_catalog_ = json::array();
  bool fail_drafts_ = false;
};

// Follows one team preparation from the assigned identity to the release, checking each request
// body on the way.
TEST_F(PublisherTest, PreparesUnderTheAssignedIdentityAndSubmitsOnce) {
  auto prep = svc_->PrepareTarget(ctx_, "local.1", "team", "team-1", "", Exporter());
  PLUVO_ASSERT_OK(prep);
  EXPECT_EQ(exported_, "pub-1@1.0.0 from origin-pack");
  // Sixteen random bytes written as hex give 32 characters.
  EXPECT_EQ(prep->id.size(), 32u);
  EXPECT_EQ(prep->version, "1.0.0");
  EXPECT_EQ(prep->target.scope, "team");
  EXPECT_EQ(prep->target.team_id, "team-1");
  EXPECT_EQ(prep->package.id, "pub-1");
  EXPECT_EQ(fake_.Last("PUT /bucket/obj-1").body, "archive-of-pub-1");
  // "archive-of-" has 11 characters and "pub-1" has 5, hence size 16.
  EXPECT_EQ(json::parse(fake_.Last("POST /api/v1/prompt-packs/uploads").body),
            (json{{"filename", "My Pack.qvpack"}, {"size", 16}}));

  // A refusal for the wrong destination comes before the terms are fixed and the snapshot is
  // marked busy, so the correct mode still works next.
  EXPECT_EQ(svc_->Submit(ctx_, {prep->id, "PUBLIC_SALE", 0}).error().Message(),
            "publishing destination changed; prepare a new snapshot");
  auto release = svc_->Submit(ctx_, {prep->id, "TEAM_DISTRIBUTION", 0});
  PLUVO_ASSERT_OK(release);
  EXPECT_EQ(release->id, "rel-1");
  EXPECT_EQ(json::parse(fake_.Last("POST /api/v1/prompt-packs/drafts").body),
            (json{{"packageId", "pub-1"},
                  {"name", "Pack"},
                  {"description", "About"},
                  {"mode", "TEAM_DISTRIBUTION"},
                  {"price", 0},
                  {"derivedFromPackageIds", nullptr},
                  {"teamId", "team-1"}}));
  EXPECT_EQ(json::parse(fake_.Last("POST /api/v1/prompt-packs/pub-1/releases").body),
            (json{{"version", "1.0.0"},
                  {"autoVersion", true},
                  {"artifactObjectKey", "obj-1"},
                  {"originalFilename", "My Pack.qvpack"}}));
  // The unchanged request count shows that the second Submit was answered from the stored result.
  size_t requests = fake_.seen().size();
  auto again = svc_->Submit(ctx_, {prep->id, "TEAM_DISTRIBUTION", 0});
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->id, "rel-1");
  EXPECT_EQ(fake_.seen().size(), requests);
}

TEST_F(PublisherTest, TermsAreCheckedAndFixedAfterAFailedAttempt) {
  auto prep = PrepareMarket();
  PLUVO_ASSERT_OK(prep);
  // In order: a team release with a price, a negative price, one above the maximum of 2147483647,
  // and an unknown mode. They are refused before the lookup and leave no terms behind, so the
  // later attempts start fresh.
  const std::vector<SubmitInput> refused = {
      {prep->id, "TEAM_DISTRIBUTION", 1},
      {prep->id, "PUBLIC_SALE", -1},
      {prep->id, "PUBLIC_SALE", 2147483648},
      {prep->id, "FREE", 0},
  };
  for (const SubmitInput& in : refused) {
    EXPECT_EQ(svc_->Submit(ctx_, in).error().Message(), "invalid publishing terms") << in.mode;
  }
  EXPECT_EQ(svc_->Submit(ctx_, {"unknown", "PUBLIC_SALE", 0}).error().Message(),
            "publishing preparation expired or already in progress");
  {
    std::lock_guard lock(mu_);
    fail_drafts_ = true;
  }
  // The draft fails with status 500, yet the price of 100 is now fixed: 200 is refused below,
  // while 100 goes through because the failed attempt released the snapshot.
  EXPECT_TRUE(Is(svc_->Submit(ctx_, {prep->id, "PUBLIC_SALE", 100}).error(),
                 kolvaneapi::ErrUnavailable()));
  {
    std::lock_guard lock(mu_);
    fail_drafts_ = false;
  }
  EXPECT_EQ(svc_->Submit(ctx_, {prep->id, "PUBLIC_SALE", 200}).error().Message(),
            "publishing terms changed; prepare a new snapshot");
  PLUVO_ASSERT_OK(svc_->Submit(ctx_, {prep->id, "PUBLIC_SALE", 100}));
}

TEST_F(PublisherTest, ExistingPackagesSetTheVersionAndTheMode) {
  {
    std::lock_guard lock(mu_);
    existing_ = {{"mode", "PUBLIC_SALE"}, {"status", "ACTIVE"}, {"price", 5}, {"nextVersion", "1.1.0"}};
    identity_version_ = "1.1.0";
  }
  // Prepare takes the archive directly and asks for no publication target, so identity_version_
  // plays no part in this step.
  auto prep = svc_->Prepare(ctx_, "pub-1", "x.qvpack", "bytes");
  PLUVO_ASSERT_OK(prep);
  EXPECT_EQ(prep->version, "1.1.0");
  // With an empty scope the destination check lets both modes pass, so the refusal below comes
  // from the existing package's mode.
  EXPECT_EQ(prep->target.scope, "");
  EXPECT_EQ(svc_->Submit(ctx_, {prep->id, "TEAM_DISTRIBUTION", 0}).error().Message(),
            "package distribution mode cannot change");

  // The identity promised another version than the inspection gives.
  {
    std::lock_guard lock(mu_);
    identity_version_ = "1.0.0";
  }
  // The exporter is given 1.0.0 while the inspection yields 1.1.0.
  EXPECT_EQ(PrepareMarket().error().Message(), "publication changed during preparation; refresh");
  {
    std::lock_guard lock(mu_);
    existing_["nextVersion"] = nullptr;
  }
  // Here the versions would differ as well, but the missing next version stops the preparation
  // earlier, before the two are compared.
  EXPECT_EQ(PrepareMarket().error().Message(), "package version cannot be incremented");
}

// Covers the input rules first, then fills the store to its limit and lets it expire.
TEST_F(PublisherTest, SnapshotNamesSizesAndTheStoreLimit) {
  struct Case {
    std::string file_name, bytes;
    bool ok;
  };
  // The extension is matched without regard to case and needs no name before it. The last case is
  // 1048577 bytes, one more than the fixture's limit of 1 << 20.
  const std::vector<Case> cases = {{"Pack.QVPACK", "b", true},
                                   {".qvpack", "b", true},
                                   {"pack.zip", "b", false},
                                   {"pack.qvpack", "", false},
                                   {"pack.qvpack", std::string((1 << 20) + 1, 'x'), false}};
  for (const Case& c : cases) {
    auto prep = svc_->Prepare(ctx_, "pub-1", c.file_name, c.bytes);
    EXPECT_EQ(prep.ok(), c.ok) << c.file_name;
    if (!c.ok) {
      EXPECT_EQ(prep.error().Message(), "invalid publishing snapshot") << c.file_name;
    }
  }
  // The file name and bytes are fine here; it is the package id that is refused.
  EXPECT_EQ(svc_->Prepare(ctx_, "../pub", "a.qvpack", "b").error().Message(),
            "invalid publishing snapshot");
  // Two stored above; fill up to 32.
  for (int i = 2; i < 32; ++i) PLUVO_ASSERT_OK(PrepareMarket());
  // The loop added 30 to the two already stored, so this is the 33rd and finds no expired entry to
  // replace.
  EXPECT_EQ(PrepareMarket().error().Message(),
            "too many publishing snapshots; close unused dialogs and try later");
  // One second past the lifetime of 900. The next preparation sweeps the 32 old entries before it
  // counts, which makes room for itself and the one after.
  Advance(std::chrono::seconds(901));
  auto fresh = PrepareMarket();
  PLUVO_ASSERT_OK(fresh);
  auto stale = svc_->Prepare(ctx_, "pub-1", "late.qvpack", "b");
  PLUVO_ASSERT_OK(stale);  // the expired ones were removed
}

// A preparation belongs to the sign-in that made it, not to the user.
TEST_F(PublisherTest, ANewSignInBetweenStepsStopsTheSubmission) {
  auto prep = PrepareMarket();
  PLUVO_ASSERT_OK(prep);
  PLUVO_ASSERT_OK(account_->service->Logout(ctx_));
  account_->SignIn();  // the same user, a new sign-in
  EXPECT_TRUE(Is(svc_->Submit(ctx_, {prep->id, "PUBLIC_SALE", 0}).error(),
                 account::ErrSignInExpired()));
  // The sign-in is confirmed before the draft is sent, so the fake saw no draft request at all.
  EXPECT_EQ(fake_.Count("POST /api/v1/prompt-packs/drafts"), 0);
  account_->SignOut();
  // Without a sign-in, even the first step of a new preparation fails with the same error.
  EXPECT_TRUE(Is(PrepareMarket().error(), account::ErrSignInExpired()));
}

TEST_F(PublisherTest, MaintenanceCopiesNeedAMaintainableTeamPackage) {
  auto copy = [](std::string_view release) -> Result<std::string> {
    return "copy-of-" + std::string(release);
  };
  {
    std::lock_guard lock(mu_);
    publication_id_ = "team-pack";
    // Two entries share the id: the first cannot be published and must be skipped, so the copy is
    // made from rel-7 rather than rel-old.
    team_catalog_ = json::array(
        {{{"id", "team-pack"}, {"name", "T"}, {"originalAuthorName", "a"}, {"status", "ACTIVE"},
          {"canPublish", false}, {"currentReleaseId", "rel-old"}},
         {{"id", "team-pack"}, {"name", "T"}, {"originalAuthorName", "a"}, {"status", "ACTIVE"},
          {"canPublish", true}, {"currentReleaseId", "rel-7"}}});
  }
  auto made = svc_->MakeMaintenanceCopy(ctx_, "team-1", "team-pack", copy);
  PLUVO_ASSERT_OK(made);
  EXPECT_EQ(*made, "copy-of-rel-7");
  // The fake accepts any id as a publication target, so this refusal comes from the catalog search
  // finding no match.
  EXPECT_EQ(svc_->MakeMaintenanceCopy(ctx_, "team-1", "other-pack", copy).error().Message(),
            "team package is not available for maintenance");
  {
    std::lock_guard lock(mu_);
    // Archiving the second entry leaves nothing to pick: the first is still ACTIVE but cannot be
    // published.
    team_catalog_[1]["status"] = "ARCHIVED";
  }
  EXPECT_EQ(svc_->MakeMaintenanceCopy(ctx_, "team-1", "team-pack", copy).error().Message(),
            "team package is not available for maintenance");
}

}  // namespace
}  // namespace pluvo::commercialruntime::publisher
