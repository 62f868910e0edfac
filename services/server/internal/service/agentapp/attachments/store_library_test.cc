/*
 * Runs AgentAttachmentStore against an asset library, once for each database engine in the
 * parameter list. Bytes enter by SaveStream or piecewise by BeginUpload, Write and Finish, and are
 * then looked up by attachment id and read from the local file that ResolveWithContext lends out.
 * Assets already in the library take the other way in, through BindLibraryAssets. The base fixture
 * provides the context, database, root directory and library; store_ works on that same library,
 * so a test can change a record there and see the store react. The web-mode test builds a store of
 * its own with a stricter session check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/transaction.h"
#include "services/server/internal/service/agentapp/attachments/store.h"
#include "services/server/internal/service/assetcatalog/library_test_support.h"

namespace pluvo::service::agentapp::attachments {
namespace {

namespace fs = std::filesystem;

// An in-memory upload source. It keeps its position between reads, so one object serves one
// upload: "abc" read through a 2-byte buffer gives 2, then 1, then 0, and that 0 is what tells the
// reader the stream has ended.
class BytesStream : public AttachmentStream {
 public:
  explicit BytesStream(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    const size_t n = std::min(size, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Derives the directory from the project id alone. It neither looks the project up nor creates
// anything on disk, so every id gets a path.
class ProjectDirs : public AgentAttachmentProjectStore {
 public:
  explicit ProjectDirs(std::string root) : root_(std::move(root)) {}
  Result<std::string> ProjectDir(const Context&, std::string_view project_id) const override {
    return root_ + "/projects/" + std::string(project_id);
  }

 private:
  std::string root_;
};

class AttachmentLibraryTest : public assetcatalog::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // A skip or a failed ASSERT in the base SetUp returns only from that function, so control
    // still comes back here. Without this check the store would be built on members that may not
    // have been set.
    if (IsSkipped() || HasFatalFailure()) return;
    AgentAttachmentStoreOptions options;
    options.workspace_dir = root_;
    // An empty Error means success, so the session check passes for every session and these tests
    // need no session records.
    options.sessions = [](const Context&, std::string_view, std::string_view) { return Error(); };
    options.projects = std::make_shared<ProjectDirs>(root_);
    // The fixture keeps ownership of library_; the empty deleter stops the options' shared_ptr
    // from destroying it a second time. The library must therefore outlive the store.
    options.library =
        std::shared_ptr<const assetcatalog::Library>(library_.get(), [](const auto*) {});
    store_ = std::make_unique<AgentAttachmentStore>(std::move(options));
  }

  // File name and type are fixed, so two calls with the same operation id differ in their bytes at
  // most. That is what lets a test tell a repeated upload from a conflicting one.
  Result<agentcontracts::AgentAttachment> Upload(std::string operation, std::string bytes) {
    BytesStream in(std::move(bytes));
    return store_->SaveStream(ctx_, "active-db", "s1", operation, "notes.txt", "text/plain", in);
  }

  // A ready library asset of the given bytes.
  std::string LibraryAsset(std::string operation, std::string bytes) {
    assetstorage::StringReader body(std::move(bytes));
    auto record =
        library_->Upload(ctx_, "", body, {.operation_id = operation, .filename = "a.txt"});
    EXPECT_TRUE(record.ok()) << record.error().Message();
    // Sets the status directly in the table, so the asset can be picked at once without waiting
    // for any other step to make it ready.
    ExecAll({"UPDATE library_assets SET status = 'ready' WHERE id = '" + record->id + "'"});
    return record->id;
  }

  std::unique_ptr<AgentAttachmentStore> store_;
};

TEST_P(AttachmentLibraryTest, UploadsBecomeLibraryAssets) {
  Result<agentcontracts::AgentAttachment> saved = Upload("op-1", "hello library");
  PLUVO_ASSERT_OK(saved);
  EXPECT_EQ(saved->id, "attachment-op-1");
  EXPECT_FALSE(saved->asset_id.empty());
  EXPECT_EQ(saved->sha256, crypto::Sha256Hex("hello library"));
  // Outside web mode the address of an upload is the asset's own catalog route, not a route below
  // the session.
  EXPECT_EQ(saved->url, "/api/v1/asset-catalog/assets/" + saved->asset_id + "/content");
  EXPECT_EQ(saved->mime_type, "text/plain");
  // With a library accepting the project, no session copy is written: the attachments directory
  // must not even have been created.
  EXPECT_FALSE(
      fs::exists(root_ + "/projects/active-db/.quorvel-pluvo/agent-sessions/s1/attachments"));

  // Read back through the library's upload journal, and lent to a run as a local file.
  Result<agentcontracts::AgentAttachment> read = store_->Get("active-db", "s1", "attachment-op-1");
  PLUVO_ASSERT_OK(read);
  EXPECT_EQ(read->asset_id, saved->asset_id);
  Result<std::vector<agentcontracts::AgentAttachment>> resolved =
      store_->ResolveWithContext(ctx_, "active-db", "s1", {{"attachment-op-1"}});
  PLUVO_ASSERT_OK(resolved);
  ASSERT_EQ(resolved->size(), 1u);
  // The path is on loan, so the file is read before release is called. release may be empty, hence
  // the test before the call.
  std::ifstream file((*resolved)[0].file_path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(file)), {}), "hello library");
  if ((*resolved)[0].release) (*resolved)[0].release();

  // The same upload again answers the asset; other bytes under the id are a conflict.
  Result<agentcontracts::AgentAttachment> again = Upload("op-1", "hello library");
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->asset_id, saved->asset_id);
  Result<agentcontracts::AgentAttachment> other = Upload("op-1", "other bytes");
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(Is(other.error(), domain::ErrCatalogConflict)) << other.error().Message();
  // "attachment-" takes 11 of the 64 characters an attachment id may have, leaving 53 for the
  // operation id. 54 would make 65 and is refused.
  EXPECT_EQ(Upload(std::string(54, 'u'), "x").error().Message(), "invalid upload operation ID");

  // The attachment already is the project's asset.
  Result<domain::CatalogRecord> imported =
      store_->ImportProjectAttachment(ctx_, "active-db", "s1", "attachment-op-1");
  PLUVO_ASSERT_OK(imported);
  EXPECT_EQ(imported->id, saved->asset_id);
}

// Bytes fed in pieces become the asset whole under their digest; an upload that broke off
// is no asset.
TEST_P(AttachmentLibraryTest, FedUploadIsWholeAndABrokenOneIsNoAsset) {
  // 2,097,929 bytes: fed in steps of 65519 this takes 33 writes, the last of 1321 bytes, so both
  // full pieces and a short tail are covered.
  std::string data((2 << 20) + 777, '\0');
  // The i / 7 term stretches the pattern's period from 256 to 896 bytes. 65519 is not a multiple
  // of 896, so neighbouring pieces differ and a swapped or repeated one would change the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  // Starts an upload, writes the first upto bytes and hands it back unfinished, so the caller
  // chooses how the stream ends. Returns null when the upload could not begin, which callers must
  // check.
  auto feed = [&](std::string id, size_t upto) {
    Result<std::unique_ptr<AttachmentUpload>> upload =
        store_->BeginUpload(ctx_, "active-db", "s1", id, "take.bin", "");
    EXPECT_TRUE(upload.ok()) << upload.error().Message();
    if (!upload.ok()) return std::unique_ptr<AttachmentUpload>();
    for (size_t at = 0; at < upto; at += 65519) {
      // An Error is true when it holds a failure, so false here means the piece was accepted.
      EXPECT_FALSE(
          (*upload)->Write(std::string_view(data).substr(at, std::min<size_t>(65519, upto - at))));
    }
    return std::move(*upload);
  };

  std::unique_ptr<AttachmentUpload> whole = feed("op-whole", data.size());
  ASSERT_TRUE(whole);
  Result<agentcontracts::AgentAttachment> saved = whole->Finish(Error());
  PLUVO_ASSERT_OK(saved);
  EXPECT_EQ(saved->size_bytes, static_cast<int64_t>(data.size()));
  EXPECT_EQ(saved->sha256, crypto::Sha256Hex(data));
  Result<std::vector<agentcontracts::AgentAttachment>> resolved =
      store_->ResolveWithContext(ctx_, "active-db", "s1", {{"attachment-op-whole"}});
  PLUVO_ASSERT_OK(resolved);
  ASSERT_EQ(resolved->size(), 1u);
  std::ifstream file((*resolved)[0].file_path, std::ios::binary);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two megabytes of binary data, as
  // EXPECT_EQ would.
  EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(file)), {}) == data);
  if ((*resolved)[0].release) (*resolved)[0].release();

  std::unique_ptr<AttachmentUpload> cut = feed("op-cut", (1 << 20) + 3);
  ASSERT_TRUE(cut);
  // Every write before this succeeded, so the reason passed to Finish is the sole cause of
  // failure, and it has to come back unchanged.
  Result<agentcontracts::AgentAttachment> broken = cut->Finish(Error("body cut"));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(), "body cut");
  EXPECT_FALSE(store_->Get("active-db", "s1", "attachment-op-cut").ok());
}

TEST_P(AttachmentLibraryTest, PickedAssetsAreBoundOnce) {
  const std::string a = LibraryAsset("lib-a", "aaa");
  const std::string b = LibraryAsset("lib-b", "bbbb");
  // The repeated a is dropped and the order of first appearance kept: {a, b, a} gives a, then b.
  Result<std::vector<agentcontracts::AgentAttachment>> bound =
      store_->BindLibraryAssets(ctx_, "active-db", "s1", {a, b, a});
  PLUVO_ASSERT_OK(bound);
  ASSERT_EQ(bound->size(), 2u);
  EXPECT_EQ((*bound)[0].id, "library-" + a);
  EXPECT_EQ((*bound)[0].url,
            "/api/v1/projects/active-db/agent/sessions/s1/attachments/library-" + a + "/content");
  EXPECT_EQ((*bound)[1].size_bytes, 4);
  EXPECT_FALSE((*bound)[1].file_path.empty());
  PLUVO_EXPECT_OK(store_->Get("active-db", "s1", "library-" + b));

  // Eleven copies of one id would shrink to a single asset, yet they are refused: the limit
  // applies to the list as given, before duplicates are dropped.
  EXPECT_EQ(store_->BindLibraryAssets(ctx_, "active-db", "s1", std::vector<std::string>(11, a))
                .error()
                .Message(),
            "select between 1 and 10 attachments");
  EXPECT_EQ(store_->BindLibraryAssets(ctx_, "active-db", "s1", {}).error().Message(),
            "select between 1 and 10 attachments");
  struct Case {
    std::string name, operation;
    std::function<void(domain::CatalogRecord&)> change;
  } cases[] = {
      {"over 200 MiB", "lib-large", [](auto& r) { r.size_bytes = kMaxAttachmentBytes + 1; }},
      {"missing", "lib-missing", [](auto& r) { r.status = "missing"; }},
  };
  // Each asset starts out ready and is then spoiled in its catalog record alone. The oversized one
  // merely claims 209,715,201 bytes, one over the limit, so no large file is needed.
  for (const Case& c : cases) {
    const std::string id = LibraryAsset(c.operation, c.name);
    Result<domain::CatalogRecord> record = library_->Read(ctx_, "", id);
    PLUVO_ASSERT_OK(record);
    c.change(*record);
    ++record->revision;
    PLUVO_ASSERT_OK(repository::Transaction(ctx_, *db_, [&](sqldb::Handle& tx) {
      return library_->repo().ProjectCatalogRecord(ctx_, tx, *record);
    }));
    EXPECT_EQ(store_->BindLibraryAssets(ctx_, "active-db", "s1", {id}).error().Message(),
              "asset is unavailable or exceeds the attachment size limit")
        << c.name;
    // Reading by id must refuse the same asset too, but as a record that is not found, not with
    // the message a pick gets.
    EXPECT_TRUE(Is(store_->Get("active-db", "s1", "library-" + id).error(),
                   domain::ErrCatalogRecordNotFound))
        << c.name;
  }
}

// The web target: each account works in the sessions it owns, through the library kept per
// account; another account's session is not found, whatever it asks.
TEST_P(AttachmentLibraryTest, AWebAccountWorksOnlyInItsOwnSessions) {
  repository::projects::WorkspaceProjectModel project;
  project.id = "web-p";
  project.name = "web-p";
  project.relative_dir = "web-p";
  project.project_dir = root_ + "/projects/web-p";
  project.storage_mode = std::string(repository::projects::kStorageModeDocumentDB);
  project.owner_account_id = "acct-1";
  PLUVO_ASSERT_OK(repo_->UpsertProject(ctx_, project));

  AgentAttachmentStoreOptions options;
  options.workspace_dir = root_;
  // Fails on purpose: if web mode consulted this callback, the owner's calls below would fail with
  // this text.
  options.sessions = [](const Context&, std::string_view, std::string_view) {
    return Error("the web target never looks in session files");
  };
  options.projects = std::make_shared<ProjectDirs>(root_);
  options.library =
      std::shared_ptr<const assetcatalog::Library>(library_.get(), [](const auto*) {});
  options.web_mode = true;
  // The sessions' owners, as the agent application answers them.
  options.require_session = [](const Context& ctx, std::string_view project_id,
                               std::string_view session_id) -> Error {
    // Project, session and account must all match. A context without an account fails the last
    // comparison and is turned away like a stranger.
    if (project_id == "web-p" && session_id == "s1" && domain::AccountID(ctx) == "acct-1") {
      return Error();
    }
    return Error("agent resource not found");
  };
  AgentAttachmentStore web(std::move(options));
  // Both contexts come from ctx_ and differ in the account alone, so a different outcome can be
  // put down to the account.
  const Context owner = domain::WithAccount(ctx_, "acct-1");
  const Context stranger = domain::WithAccount(ctx_, "acct-2");

  BytesStream in("owner's notes");
  Result<agentcontracts::AgentAttachment> saved =
      web.SaveStream(owner, "web-p", "s1", "op-1", "notes.txt", "text/plain", in);
  PLUVO_ASSERT_OK(saved);
  EXPECT_FALSE(saved->asset_id.empty());
  // The browser reads it through the attachment's route, in its account's scope.
  EXPECT_EQ(saved->url, "/api/v1/projects/web-p/agent/sessions/s1/attachments/" + saved->id +
                            "/content?accountScope=acct-1");
  Result<agentcontracts::AgentAttachment> read =
      web.GetWithContext(owner, "web-p", "s1", saved->id);
  PLUVO_ASSERT_OK(read);
  EXPECT_EQ(read->sha256, crypto::Sha256Hex("owner's notes"));
  EXPECT_EQ(read->url, saved->url);

  // Uploaded under the owner's context because the library keeps assets per account; the pick
  // below has to find it in that same account.
  assetstorage::StringReader body("from the owner's library");
  Result<domain::CatalogRecord> asset =
      library_->Upload(owner, "", body, {.operation_id = "lib-web", .filename = "b.txt"});
  PLUVO_ASSERT_OK(asset);
  ExecAll({"UPDATE library_assets SET status = 'ready' WHERE id = '" + asset->id + "'"});
  Result<std::vector<agentcontracts::AgentAttachment>> picked =
      web.BindLibraryAssets(owner, "web-p", "s1", {asset->id});
  PLUVO_ASSERT_OK(picked);
  ASSERT_EQ(picked->size(), 1u);
  PLUVO_EXPECT_OK(web.GetWithContext(owner, "web-p", "s1", "library-" + asset->id));

  // The ids used here belong to an existing attachment and asset that the owner has just read, so
  // a refusal cannot come from a wrong id. The lambdas capture by reference and must run within
  // this test.
  struct Case {
    std::string name;
    std::function<Error()> call;
  } cases[] = {
      {"read", [&] { return web.GetWithContext(stranger, "web-p", "s1", saved->id).error(); }},
      {"read of a pick",
       [&] { return web.GetWithContext(stranger, "web-p", "s1", "library-" + asset->id).error(); }},
      {"pick", [&] { return web.BindLibraryAssets(stranger, "web-p", "s1", {asset->id}).error(); }},
      {"upload",
       [&] {
         BytesStream other("stranger");
         return web.SaveStream(stranger, "web-p", "s1", "op-2", "x.txt", "", other).error();
       }},
      {"pick without sign-in",
       [&] { return web.BindLibraryAssets(ctx_, "web-p", "s1", {asset->id}).error(); }},
  };
  // The session check answers "agent resource not found", but callers see the store's own wording,
  // the same for reads, picks and uploads.
  for (const Case& c : cases) EXPECT_EQ(c.call().Message(), "agent session not found") << c.name;
}

// The TEST_P bodies run only through this instantiation; EngineName supplies the suffix that tells
// the engines apart in test names.
INSTANTIATE_TEST_SUITE_P(Engines, AttachmentLibraryTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::agentapp::attachments
