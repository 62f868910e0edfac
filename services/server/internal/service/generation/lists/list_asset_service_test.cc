/*
 * Runs the list service and its two free helpers against stores held in memory. The rows double
 * serves both write paths: the service fills it directly, or a catalog double fills it from the
 * links it accepts, so the same assertions on rows fit both. Account views are copies that share
 * their assets and projects with the original, which lets a test change an asset and have each
 * view see it. Failures are injected by setting an Error on a double, and stay until reset.
 */
#include "services/server/internal/service/generation/lists/list_asset_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/tasks/memory_doubles.h"

namespace pluvo::service::generation::lists {
namespace {

using domain::generationrecords::AddGenerationListAssetsRequest;
using domain::generationrecords::ErrorKindOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// List rows kept in memory, newest first as the repository orders them.
class MemoryListRows : public GenerationListAssetStore {
 public:
  // Answers the ids that were new and skips ones already in the list, leaving their rows as they
  // are. The service relies on this to tell added assets from listed ones.
  Result<std::vector<std::string>> AddBatch(const Context&, const GenerationListAssetScope& scope,
                                            std::string_view document_id,
                                            std::string_view section_id,
                                            const std::vector<std::string>& asset_ids) override {
    // An unset Error tests false, so the double works normally until a test assigns one.
    if (fail_add) return fail_add;
    std::vector<std::string> added;
    for (const std::string& id : asset_ids) {
      if (Find(scope, id) != rows.end()) continue;
      // The clock gives each row its own second, counted over all lists: the second row ever added
      // gets 1714550400 + 2, which is 2024-05-01T08:00:02Z. Times are thus fixed and tests can
      // compare them.
      GenerationListAssetModel row{.project_id = scope.project_id,
                                   .scope_id = scope.scope_id,
                                   .kind = scope.kind,
                                   .asset_id = id,
                                   .document_id = std::string(document_id),
                                   .section_id = std::string(section_id),
                                   .created_at = Time::FromUnix(1714550400 + (++clock))};
      rows.push_back(std::move(row));
      added.push_back(id);
    }
    return added;
  }
  Result<bool> Delete(const Context&, const GenerationListAssetScope& scope,
                      std::string_view asset_id) override {
    auto it = Find(scope, asset_id);
    if (it == rows.end()) return false;
    rows.erase(it);
    return true;
  }
  Result<std::vector<GenerationListAssetModel>> List(
      const Context&, const GenerationListAssetScope& scope) override {
    if (fail_list) return fail_list;
    std::vector<GenerationListAssetModel> out;
    for (const auto& row : rows) {
      if (row.project_id == scope.project_id && row.scope_id == scope.scope_id &&
          row.kind == scope.kind) {
        out.push_back(row);
      }
    }
    // Later times go first. AddBatch hands out distinct times, so the id would decide only between
    // rows that a test stored itself.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      if (a.created_at != b.created_at) return b.created_at < a.created_at;
      return a.asset_id < b.asset_id;
    });
    return out;
  }

  std::vector<GenerationListAssetModel> rows;
  Error fail_add;
  Error fail_list;

 private:
  // An entry is identified by project, scope, kind and asset. Document and section are not
  // compared, so adding a1 again from another section finds the existing row. The iterator is
  // spent once rows grows or shrinks.
  std::vector<GenerationListAssetModel>::iterator Find(const GenerationListAssetScope& scope,
                                                       std::string_view id) {
    return std::find_if(rows.begin(), rows.end(), [&](const GenerationListAssetModel& row) {
      return row.project_id == scope.project_id && row.scope_id == scope.scope_id &&
             row.kind == scope.kind && row.asset_id == id;
    });
  }
  int clock = 0;
};

// Library assets by id, each optionally owned by an account; a view bound to an account
// sees only that account's assets. Making an asset project-local answers the asset named
// in `local_copies`, else the asset itself.
class MemoryListMedia : public GenerationListMediaAssetStore,
                        public GenerationListProjectLocalMediaStore {
 public:
  // Held apart from the binding so that the original and its account views look at the same maps.
  // An asset changed or a fail_get set through one is seen by the others.
  struct State {
    std::map<std::string, media::MediaAsset> assets;
    std::map<std::string, std::string> owners;
    std::map<std::string, std::string> local_copies;
    std::vector<std::string> ensured;  // "<project>/<asset>"
    Error fail_get;
  };

  Result<media::FoundMediaAsset> Get(std::string_view id) const override {
    if (state->fail_get) return state->fail_get;
    auto it = state->assets.find(std::string(id));
    // An asset of another account is answered like an unknown one, with found false and no error.
    // An unbound store skips the owner test and shows all assets.
    if (it == state->assets.end() || (bound && state->owners[it->first] != account)) {
      return media::FoundMediaAsset{};
    }
    return media::FoundMediaAsset{it->second, true};
  }
  std::shared_ptr<const GenerationListMediaAssetStore> ForAccount(
      std::string_view account_id) const override {
    auto view = std::make_shared<MemoryListMedia>(*this);
    view->bound = true;
    view->account = std::string(account_id);
    return view;
  }
  Result<media::MediaAsset> EnsureProjectLocalAsset(
      const Context&, std::string_view project, std::string_view id,
      const media::ProjectCopyRequest&) const override {
    // Noted before anything is looked up, so ensured lists the calls in order, including those
    // that fail.
    state->ensured.push_back(std::string(project) + "/" + std::string(id));
    auto copy = state->local_copies.find(std::string(id));
    // With local_copies a2 -> a1, a request for a2 answers the asset a1; an id without an entry
    // answers itself. An answer whose asset is missing becomes ErrCatalogRecordNotFound.
    const std::string local = copy == state->local_copies.end() ? std::string(id) : copy->second;
    auto it = state->assets.find(local);
    if (it == state->assets.end()) return domain::ErrCatalogRecordNotFound;
    return it->second;
  }

  std::shared_ptr<State> state = std::make_shared<State>();
  bool bound = false;
  std::string account;
};

// A media store without the project-local capability.
class PlainListMedia : public GenerationListMediaAssetStore {
 public:
  explicit PlainListMedia(std::shared_ptr<MemoryListMedia> inner) : inner_(std::move(inner)) {}
  Result<media::FoundMediaAsset> Get(std::string_view id) const override { return inner_->Get(id); }
  // The view comes from the wrapped store and is a MemoryListMedia, which has the project-local
  // interface. The capability is therefore missing just as long as the context has no account.
  std::shared_ptr<const GenerationListMediaAssetStore> ForAccount(
      std::string_view account_id) const override {
    return inner_->ForAccount(account_id);
  }

 private:
  std::shared_ptr<MemoryListMedia> inner_;
};

// Projects by id with the account that owns each. Unbound it reports all known projects, bound it
// reports those of its account, and a foreign project looks the same as an unknown one.
class MemoryListProjects : public GenerationListProjectStore {
 public:
  Result<bool> ProjectExists(const Context&, std::string_view id) const override {
    if (fail) return fail;
    auto it = owners->find(std::string(id));
    return it != owners->end() && (!bound || it->second == account);
  }
  std::shared_ptr<const GenerationListProjectStore> ForAccount(
      std::string_view account_id) const override {
    auto view = std::make_shared<MemoryListProjects>(*this);
    view->bound = true;
    view->account = std::string(account_id);
    return view;
  }

  std::shared_ptr<std::map<std::string, std::string>> owners =
      std::make_shared<std::map<std::string, std::string>>();  // project -> account
  Error fail;
  bool bound = false;
  std::string account;
};

// The task store's catalog double, which also turns the list links it accepts into rows,
// as the catalog's own projection of list links would.
class ProjectingListCatalog : public tasks::CatalogService {
 public:
  ProjectingListCatalog(std::shared_ptr<tasks::testing::MemoryCatalog> catalog,
                        std::shared_ptr<MemoryListRows> rows)
      : catalog_(std::move(catalog)), rows_(std::move(rows)) {}

  domain::CatalogScope Scope() const override { return catalog_->Scope(); }
  Result<std::vector<domain::CatalogLink>> OwnerLinks(const Context& ctx, std::string_view kind,
                                                      std::string_view owner) override {
    return catalog_->OwnerLinks(ctx, kind, owner);
  }
  Result<domain::CatalogRecord> Read(const Context& ctx, std::string_view id) override {
    return catalog_->Read(ctx, id);
  }
  Result<std::string> ContentPath(const Context& ctx, std::string_view id) override {
    return catalog_->ContentPath(ctx, id);
  }
  Error WriteLinks(const Context& ctx, std::string_view operation_id,
                   const std::vector<domain::CatalogLink>& links) override {
    // The catalog goes first: when it refuses the links, PLUVO_TRY returns here and no row is
    // touched.
    PLUVO_TRY(catalog_->WriteLinks(ctx, operation_id, links));
    for (const domain::CatalogLink& link : links) {
      // The list is rebuilt from the link: the project is the id of the catalog's scope, while
      // scope and kind come from scope_id and media_kind. A link built without these would land in
      // the wrong list, and the service would report the asset as not persisted.
      GenerationListAssetScope scope{Scope().id, link.scope_id, link.media_kind};
      if (link.removed) {
        PLUVO_TRY(rows_->Delete(ctx, scope, link.asset_id).error());
      } else {
        PLUVO_TRY(rows_->AddBatch(ctx, scope, link.document_id, link.section_id, {link.asset_id})
                      .error());
      }
    }
    return Error();
  }
  Error ReplaceLinks(const Context& ctx, std::string_view operation_id, std::string_view kind,
                     std::string_view owner,
                     const std::vector<domain::CatalogLink>& links) override {
    return catalog_->ReplaceLinks(ctx, operation_id, kind, owner, links);
  }

 private:
  std::shared_ptr<tasks::testing::MemoryCatalog> catalog_;
  std::shared_ptr<MemoryListRows> rows_;
};

// Sets up the stores that a test's services share. State lives in the doubles, so a test can call
// the service several times, look into the doubles between calls and switch a failure on for one
// call. catalog_ starts unset, which means the direct write path.
class ListAssetServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { SeedStores(); }

  // Projects p1 (acct-1) and p2 (acct-2) and their assets, as at the start.
  void SeedStores() {
    (*projects_->owners)["p1"] = "acct-1";
    (*projects_->owners)["p2"] = "acct-2";
    // The four cover the cases the checks tell apart: a1 in p1, a2 in no project and so open to p1
    // as well, v1 of the other kind with a capital letter, and x1 in the foreign project p2.
    // Seeding again overwrites these entries whole but removes nothing else.
    AddMedia("a1", "image", "p1", "acct-1");
    AddMedia("a2", "image", "", "acct-1");
    AddMedia("v1", "Video", "p1", "acct-1");
    AddMedia("x1", "image", "p2", "acct-2");
  }

  void AddMedia(const std::string& id, const std::string& kind, const std::string& project,
                const std::string& owner) {
    media_->state->assets[id] = media::MediaAsset{.id = id,
                                                  .kind = kind,
                                                  .filename = id + ".bin",
                                                  .mime_type = "image/png",
                                                  .size_bytes = 7,
                                                  .url = "/api/v1/media-assets/" + id + "/content",
                                                  .project_id = project,
                                                  .width = 4,
                                                  .created_at = "2026-01-01T00:00:00Z"};
    media_->state->owners[id] = owner;
  }

  // Built anew on each call, so a catalog_ assigned halfway through a test counts from the next
  // call on.
  GenerationListAssetService Service() const {
    GenerationListAssetService service(rows_, media_, projects_, Error());
    if (catalog_) service.SetCatalogResolver(catalog_);
    return service;
  }

  // With the defaults and "a1" this is a valid request for p1; the refusal tests spoil one part of
  // it at a time.
  static AddGenerationListAssetsRequest Add(std::vector<std::string> ids,
                                            std::string kind = "image") {
    return AddGenerationListAssetsRequest{.scope_id = "scope-1",
                                          .document_id = "d1",
                                          .section_id = "s1",
                                          .kind = std::move(kind),
                                          .asset_ids = std::move(ids)};
  }

  static std::vector<std::string> ItemIDs(
      const std::vector<domain::generationrecords::GenerationListAssetRecord>& items) {
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item.asset_id);
    return ids;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<MemoryListRows> rows_ = std::make_shared<MemoryListRows>();
  std::shared_ptr<MemoryListMedia> media_ = std::make_shared<MemoryListMedia>();
  std::shared_ptr<MemoryListProjects> projects_ = std::make_shared<MemoryListProjects>();
  tasks::ScopeResolver catalog_;
};

// Without repeats both requests come down to the single asset a1. The one with 101 ids is refused
// all the same, the one with 100 is at the limit and accepted, and the padded " a1 " is stored
// once as a1.
TEST_F(ListAssetServiceTest, AddCountsIdsBeforeRemovingRepeats) {
  auto too_many =
      Service().AddGenerationListAssets(ctx_, "p1", Add(std::vector<std::string>(101, "a1")));
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().Message(), "assetIds cannot contain more than 100 items");
  EXPECT_EQ(ErrorKindOf(too_many.error()), "invalid_input");
  EXPECT_THAT(rows_->rows, IsEmpty());

  auto hundred =
      Service().AddGenerationListAssets(ctx_, "p1", Add(std::vector<std::string>(100, " a1 ")));
  PLUVO_ASSERT_OK(hundred);
  EXPECT_THAT(ItemIDs(hundred->items), ElementsAre("a1"));
  EXPECT_THAT(hundred->added_asset_ids, ElementsAre("a1"));
  EXPECT_EQ(rows_->rows.size(), 1u);
}

TEST_F(ListAssetServiceTest, AlreadyListedAssetIsAnItemButNotAdded) {
  PLUVO_ASSERT_OK(Service().AddGenerationListAssets(ctx_, "p1", Add({"a1"})));
  // Blank and repeated ids fall away, leaving a2, a1. Both are answered in that order, though a1's
  // row is the older one, and a2 alone counts as added.
  auto again = Service().AddGenerationListAssets(ctx_, "p1", Add({"a2", "a1", "", "a2"}));
  PLUVO_ASSERT_OK(again);
  EXPECT_THAT(ItemIDs(again->items), ElementsAre("a2", "a1"));
  EXPECT_THAT(again->added_asset_ids, ElementsAre("a2"));

  const auto& item = again->items[0];
  EXPECT_EQ(item.project_id, "p1");
  EXPECT_EQ(item.scope_id, "scope-1");
  EXPECT_EQ(item.document_id, "d1");
  EXPECT_EQ(item.section_id, "s1");
  EXPECT_EQ(item.kind, "image");
  EXPECT_EQ(item.created_at, "2024-05-01T08:00:02Z");
  EXPECT_EQ(item.asset.filename, "a2.bin");
  EXPECT_EQ(item.asset.url, "/api/v1/media-assets/a2/content");
  EXPECT_EQ(item.asset.width, 4);
  EXPECT_EQ(item.asset.created_at, "2026-01-01T00:00:00Z");

  auto listed = Service().ListGenerationListAssets(ctx_, " p1 ", {" scope-1 ", " IMAGE "});
  PLUVO_ASSERT_OK(listed);
  EXPECT_THAT(ItemIDs(listed->items), ElementsAre("a2", "a1"));  // newest first
}

TEST_F(ListAssetServiceTest, KindIsComparedInLowerCase) {
  // The request's kind and the asset's kind are both lower-cased for the comparison, and the row
  // keeps the lower-case form, while the asset is answered with its own "Video".
  auto added = Service().AddGenerationListAssets(ctx_, "p1", Add({"v1"}, "  Video "));
  PLUVO_ASSERT_OK(added);
  EXPECT_EQ(rows_->rows.at(0).kind, "video");
  EXPECT_EQ(added->items.at(0).asset.kind, "Video");
}

TEST_F(ListAssetServiceTest, AddRefusals) {
  struct Case {
    const char* name;
    std::string project;
    AddGenerationListAssetsRequest request;
    std::string kind;
    std::string message;
  };
  // Starts from a request that would be accepted, so the changed field is the sole reason for the
  // refusal.
  auto with = [](auto change) {
    AddGenerationListAssetsRequest request = Add({"a1"});
    change(request);
    return request;
  };
  // The project " -- " has nothing left after cleaning and counts as empty. Where a1 is paired
  // with nope, the good id comes first, which shows that it is not stored ahead of the bad one. x1
  // is refused for its project, since no account is bound here.
  const Case cases[] = {
      {"no project", " -- ", Add({"a1"}), "invalid_input", "projectId is required"},
      {"no scope", "p1", with([](auto& r) { r.scope_id = " "; }), "invalid_input",
       "scopeId is required"},
      {"other kind", "p1", with([](auto& r) { r.kind = "audio"; }), "invalid_input",
       "kind must be image or video"},
      {"unknown project", "p404", Add({"a1"}), "not_found", "project \"p404\" not found"},
      {"no document", "p1", with([](auto& r) { r.document_id = " "; }), "invalid_input",
       "documentId is required"},
      {"no section", "p1", with([](auto& r) { r.section_id = ""; }), "invalid_input",
       "sectionId is required"},
      {"only blank ids", "p1", Add({" ", ""}), "invalid_input", "assetIds is required"},
      {"unknown asset", "p1", Add({"a1", "nope"}), "not_found", "media asset \"nope\" not found"},
      {"asset of another project", "p1", Add({"x1"}), "not_found", "media asset \"x1\" not found"},
      {"asset of the other kind", "p1", Add({"v1"}), "invalid_input",
       "media asset \"v1\" is Video, expected image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = Service().AddGenerationListAssets(ctx_, c.project, c.request);
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().Message(), c.message);
    EXPECT_EQ(ErrorKindOf(added.error()), c.kind);
  }
  EXPECT_THAT(rows_->rows, IsEmpty());
}

// The cases follow the service from its first checks to the read after the write, and the message
// shows at which step it stopped. Each failure has to come out as internal, not as the caller's
// mistake.
TEST_F(ListAssetServiceTest, FailuresOfCollaboratorsAreInternal) {
  struct Case {
    const char* name;
    std::function<Result<domain::generationrecords::AddGenerationListAssetsResponse>()> run;
    std::string message;
  };
  const Error down = Errorf("down");
  const Case cases[] = {
      {"initialisation error",
       [&] {
         // A service built with an error still exists and answers requests; the stores are valid
         // here, so the stored error alone must stop it.
         return GenerationListAssetService(rows_, media_, projects_, Errorf("not opened"))
             .AddGenerationListAssets(ctx_, "p1", Add({"a1"}));
       },
       "not opened"},
      {"no list store",
       [&] {
         return GenerationListAssetService(nullptr, media_, projects_, Error())
             .AddGenerationListAssets(ctx_, "p1", Add({"a1"}));
       },
       "generation list asset repository is nil"},
      {"no media store",
       [&] {
         return GenerationListAssetService(rows_, nullptr, projects_, Error())
             .AddGenerationListAssets(ctx_, "p1", Add({"a1"}));
       },
       "media asset store is nil"},
      {"no project store",
       [&] {
         return GenerationListAssetService(rows_, media_, nullptr, Error())
             .AddGenerationListAssets(ctx_, "p1", Add({"a1"}));
       },
       "workspace project store is nil"},
      {"project check",
       [&] {
         // The failure is cleared before returning because the cases share the doubles; left set,
         // it would stop the later ones at this step.
         projects_->fail = down;
         auto r = Service().AddGenerationListAssets(ctx_, "p1", Add({"a1"}));
         projects_->fail = Error();
         return r;
       },
       "checking generation list project \"p1\": down"},
      {"media read",
       [&] {
         media_->state->fail_get = down;
         auto r = Service().AddGenerationListAssets(ctx_, "p1", Add({"a1"}));
         media_->state->fail_get = Error();
         return r;
       },
       "loading media asset \"a1\": down"},
      {"row insert",
       [&] {
         rows_->fail_add = down;
         auto r = Service().AddGenerationListAssets(ctx_, "p1", Add({"a1"}));
         rows_->fail_add = Error();
         return r;
       },
       "adding generation list assets: down"},
      {"rows read back",
       [&] {
         // On the direct path the service asks for the list once, after AddBatch, so the failure
         // hits the reading back. The row of a2 is stored although the call answers an error.
         rows_->fail_list = down;
         auto r = Service().AddGenerationListAssets(ctx_, "p1", Add({"a2"}));
         rows_->fail_list = Error();
         return r;
       },
       "listing added generation list assets: down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(), c.message);
    EXPECT_EQ(ErrorKindOf(result.error()), "internal");
  }

  // The arguments are valid, so the request gets as far as the context check in CheckScope and
  // ends there.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = Service().ListGenerationListAssets(ended, "p1", {"scope-1", "image"});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(ErrorKindOf(cancelled.error()), "internal");
}

TEST_F(ListAssetServiceTest, ListingFailsWhenAListedAssetLeftItsScope) {
  PLUVO_ASSERT_OK(Service().AddGenerationListAssets(ctx_, "p1", Add({"a1", "a2"})));
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string message;
  };
  // The changes are made to the assets while the rows stay, as when an asset is moved or removed
  // elsewhere. One of the two entries going bad is enough to fail the listing.
  const Case cases[] = {
      {"moved to another project", [&] { media_->state->assets["a1"].project_id = "p2"; },
       "generation list media asset \"a1\" does not match its persisted scope"},
      {"now another kind", [&] { media_->state->assets["a2"].kind = "video"; },
       "generation list media asset \"a2\" does not match its persisted scope"},
      {"gone", [&] { media_->state->assets.erase("a1"); },
       "generation list media asset \"a1\" not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeedStores();
    c.change();
    auto listed = Service().ListGenerationListAssets(ctx_, "p1", {"scope-1", "image"});
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().Message(), c.message);
    EXPECT_EQ(ErrorKindOf(listed.error()), "internal");
  }
  // An asset without a project can be listed in any project.
  SeedStores();
  media_->state->assets["a1"].project_id = "";
  PLUVO_EXPECT_OK(Service().ListGenerationListAssets(ctx_, "p1", {"scope-1", "image"}));
}

TEST_F(ListAssetServiceTest, Delete) {
  PLUVO_ASSERT_OK(Service().AddGenerationListAssets(ctx_, "p1", Add({"a1"})));
  EXPECT_THAT(Service().DeleteGenerationListAsset(ctx_, "p1", {"scope-1", "image"}, "a2"),
              testsupport::IsOkAndHolds(::testing::Field(
                  &domain::generationrecords::DeleteGenerationListAssetResponse::deleted, false)));
  auto deleted = Service().DeleteGenerationListAsset(ctx_, "p1", {"scope-1", "image"}, " a1 ");
  PLUVO_ASSERT_OK(deleted);
  EXPECT_TRUE(deleted->deleted);
  EXPECT_THAT(rows_->rows, IsEmpty());

  auto blank = Service().DeleteGenerationListAsset(ctx_, "p1", {"scope-1", "image"}, " ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "assetId is required");
  EXPECT_EQ(ErrorKindOf(blank.error()), "invalid_input");
}

// p1 exists, but the project store bound to acct-2 does not show it, so both calls end in
// CheckScope before the lists are read.
TEST_F(ListAssetServiceTest, AccountSeesOnlyItsProjectsAndAssets) {
  const Context second = domain::WithAccount(ctx_, "acct-2");
  auto listed = Service().ListGenerationListAssets(second, "p1", {"scope-1", "image"});
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().Message(), "project \"p1\" not found");
  EXPECT_EQ(ErrorKindOf(listed.error()), "not_found");
  auto deleted = Service().DeleteGenerationListAsset(second, "p1", {"scope-1", "image"}, "a1");
  EXPECT_EQ(ErrorKindOf(deleted.error()), "not_found");

  const Context first = domain::WithAccount(ctx_, "acct-1");
  // acct-2's asset has no project, but it is still not acct-1's to list.
  AddMedia("x2", "image", "", "acct-2");
  // The project rule would let x2 through, as it has no project; it is the media store bound to
  // acct-1 that hides it. The good a1 is refused with it, so the next add stores a1 for the first
  // time.
  auto foreign = Service().AddGenerationListAssets(first, "p1", Add({"a1", "x2"}));
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().Message(), "media asset \"x2\" not found");
  PLUVO_EXPECT_OK(Service().AddGenerationListAssets(first, "p1", Add({"a1", "a2"})));
  PLUVO_EXPECT_OK(Service().ListGenerationListAssets(first, "p1", {"scope-1", "image"}));
}

TEST_F(ListAssetServiceTest, CatalogProjectWritesListLinks) {
  auto memory = std::make_shared<tasks::testing::MemoryCatalog>(
      domain::CatalogScope{.kind = "project", .id = "p1"});
  auto projecting = std::make_shared<ProjectingListCatalog>(memory, rows_);
  catalog_ = [projecting](
                 const Context&,
                 std::string_view project) -> Result<std::shared_ptr<tasks::CatalogService>> {
    if (project != "p1") return std::shared_ptr<tasks::CatalogService>();
    return std::shared_ptr<tasks::CatalogService>(projecting);
  };
  // The library asset a2 becomes the project's own asset a1, which is listed once.
  media_->state->local_copies["a2"] = "a1";

  // a1 stays a1 and is the first to be handled; a2 then resolves to a1 as well and is dropped.
  // Both calls to the media store are seen in ensured, but one item, one added id and one link
  // remain.
  auto added = Service().AddGenerationListAssets(ctx_, "p1", Add({"a1", "a2"}));
  PLUVO_ASSERT_OK(added);
  EXPECT_THAT(media_->state->ensured, ElementsAre("p1/a1", "p1/a2"));
  EXPECT_THAT(ItemIDs(added->items), ElementsAre("a1"));
  EXPECT_THAT(added->added_asset_ids, ElementsAre("a1"));
  ASSERT_EQ(memory->Operations().size(), 1u);
  EXPECT_THAT(memory->Operations()[0], ::testing::StartsWith("list-add-"));

  // The length has to be given, since the constructor for a plain C string would stop at the first
  // NUL and leave "scope-1". It counts 7 + 1 + 5 + 1 + 2 = 16 characters.
  auto links = memory->Live("generation-list", std::string("scope-1\0image\0a1", 16));
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].asset_id, "a1");
  EXPECT_EQ(links[0].scope_id, "scope-1");
  EXPECT_EQ(links[0].media_kind, "image");
  EXPECT_EQ(links[0].document_id, "d1");
  EXPECT_EQ(links[0].section_id, "s1");
  PLUVO_EXPECT_OK(links[0].Validate());

  auto deleted = Service().DeleteGenerationListAsset(ctx_, "p1", {"scope-1", "image"}, "a1");
  PLUVO_ASSERT_OK(deleted);
  EXPECT_TRUE(deleted->deleted);
  ASSERT_EQ(memory->Operations().size(), 2u);
  EXPECT_THAT(memory->Operations()[1], ::testing::StartsWith("list-remove-"));
  // The removal link has the same owner as the added one, so the use is no longer live, and the
  // projection has dropped the row.
  EXPECT_THAT(memory->Live("generation-list", std::string("scope-1\0image\0a1", 16)), IsEmpty());
  EXPECT_THAT(rows_->rows, IsEmpty());

  // Not listed: nothing is written.
  auto missing = Service().DeleteGenerationListAsset(ctx_, "p1", {"scope-1", "image"}, "a1");
  PLUVO_ASSERT_OK(missing);
  EXPECT_FALSE(missing->deleted);
  EXPECT_EQ(memory->Operations().size(), 2u);
}

TEST_F(ListAssetServiceTest, CatalogFailures) {
  auto memory = std::make_shared<tasks::testing::MemoryCatalog>(
      domain::CatalogScope{.kind = "project", .id = "p1"});
  catalog_ = tasks::testing::ResolverFor({{"p1", memory}});

  // The system's catalog refuses every link write.
  memory->FailWrites(domain::ErrAssetLibraryReadOnly);
  auto refused = Service().AddGenerationListAssets(ctx_, "p1", Add({"a1"}));
  ASSERT_FALSE(refused.ok());
  // The sentinel is still found through both wrappings, the %w of the message and the kind put
  // around it.
  EXPECT_TRUE(Is(refused.error(), domain::ErrAssetLibraryReadOnly));
  EXPECT_EQ(refused.error().Message(), "adding generation list assets: 素材库当前为只读");
  EXPECT_EQ(ErrorKindOf(refused.error()), "internal");
  EXPECT_THAT(rows_->rows, IsEmpty());

  // Without the project-local capability the catalog path cannot run.
  GenerationListAssetService plain(rows_, std::make_shared<PlainListMedia>(media_), projects_,
                                   Error());
  plain.SetCatalogResolver(catalog_);
  // memory still refuses writes, yet the message is about the media service: the capability is
  // checked before any link is written.
  auto no_local = plain.AddGenerationListAssets(ctx_, "p1", Add({"a1"}));
  ASSERT_FALSE(no_local.ok());
  EXPECT_EQ(no_local.error().Message(),
            "adding generation list assets: project-local media service is not configured");

  catalog_ = [](const Context&,
                std::string_view) -> Result<std::shared_ptr<tasks::CatalogService>> {
    // An error from the resolver keeps its own text, without the "adding" prefix, because it comes
    // before the write.
    return Errorf("catalog busy");
  };
  auto conflict = Service().AddGenerationListAssets(ctx_, "p1", Add({"a1"}));
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().Message(), "catalog busy");
  EXPECT_EQ(ErrorKindOf(conflict.error()), "conflict");
  // a1 is not listed, but the answer is conflict and not deleted false, as the catalog is resolved
  // before the list is read.
  auto conflict_delete =
      Service().DeleteGenerationListAsset(ctx_, "p1", {"scope-1", "image"}, "a1");
  EXPECT_EQ(ErrorKindOf(conflict_delete.error()), "conflict");

  // A project the resolver has no catalog for is written directly.
  catalog_ = tasks::NoCatalogResolver();
  PLUVO_EXPECT_OK(Service().AddGenerationListAssets(ctx_, "p1", Add({"a1"})));
  EXPECT_EQ(rows_->rows.size(), 1u);
}

TEST(ListAssetFunctionsTest, UniqueTrimmedStringsAndVisibility) {
  // The first spelling met decides the place: " b" puts b first, and the later "b" and "a" add
  // nothing.
  EXPECT_THAT(UniqueTrimmedStrings({" b", "a ", "", "b", "  ", "a"}), ElementsAre("b", "a"));
  EXPECT_TRUE(MediaAssetVisibleToProject("p1", {.project_id = ""}));
  EXPECT_TRUE(MediaAssetVisibleToProject(" p1 ", {.project_id = "p1"}));
  EXPECT_FALSE(MediaAssetVisibleToProject("p1", {.project_id = "p2"}));
}

}  // namespace
}  // namespace pluvo::service::generation::lists
