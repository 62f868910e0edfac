// Pack resources over a real SQLite settings file and a real resource directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/promptpacks/service.h"
#include "services/server/internal/service/workflow/graph_test_support.h"

namespace pluvo::service::promptpacks {
namespace {

namespace fs = std::filesystem;
using repository::packs::PackEntryModel;
using repository::packs::PackModel;
using workflow::graphtest::Flow;
using workflow::graphtest::Graph;
using workflow::graphtest::Node;

// The length 8 is passed explicitly so that the string takes exactly the signature bytes; six more
// follow, giving 14 bytes in all. The hand-written metadata and the base64 text in the tests below
// depend on that size and content, so a change here means changing them too.
const std::string kPNG = std::string("\x89PNG\r\n\x1A\n", 8) + "pixels";
// A resource id is the lowercase hex SHA-256 of the content, which lets the tests know the id
// before they upload anything.
const std::string kPNGID = crypto::Sha256Hex(kPNG);

// A flow whose constant node c of the given kind names the resource.
std::string FlowUsing(const std::string& id, const std::string& kind = "image") {
  // %q writes the id as a quoted JSON string. The kind is a parameter so that a test can make the
  // node disagree with the stored resource, for instance a video node naming a PNG.
  return Flow(
      Graph({Node("t", "text", R"("value":{"text":"常量"})"), Node("in", "image"),
             Node("c", kind,
                  Sprintf(R"("definition":{"role":"constant"},"value":{"resourceId":%q})", id))},
            {}));
}

// Each test gets its own temporary directory, holding both the database and the resource files, so
// no state passes from one test to the next.
class PackResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = repository::OpenSQLite(ctx_, dir_.path() + "/settings.db");
    PLUVO_ASSERT_OK(db);
    db_ = *db;
    PLUVO_ASSERT_OK(repository::EnsureSettingsRepositorySchemas(ctx_, *db_));
    repo_ = std::make_shared<repository::packs::PackRepository>(db_);
    // The empty Error means that initialisation succeeded; with a real one, the service would
    // answer its queries with that error.
    service_ = std::make_unique<PromptPackService>(repo_, Error(), files_);
  }
  void TearDown() override {
    // Service and repository let go of their shared handle before the database is closed.
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so db_ can still be null here.
    service_.reset();
    repo_.reset();
    if (db_) {
      PLUVO_EXPECT_OK(db_->Close());
    }
  }

  // Being an upsert, a second call with the same id replaces the row. The linked-flow test uses
  // this to turn a local pack into an imported one.
  void AddPack(const std::string& id, const std::string& source = "local") {
    PLUVO_ASSERT_OK(repo_->UpsertPack(PackModel{.id = id,
                                                .name = id,
                                                .version = "1.0.0",
                                                .source = source,
                                                .enabled = true,
                                                .created_at = Time::FromUnix(1714550400),
                                                .updated_at = Time::FromUnix(1714550400)}));
  }
  // The id has the form pack/flow/slug, such as "src/flow/make", and that is the text a linked
  // entry must carry in copied_from to reach this row.
  void AddFlow(const std::string& pack, const std::string& slug, const std::string& body,
               const std::string& metadata = "{}") {
    PLUVO_ASSERT_OK(repo_->UpsertEntry(PackEntryModel{.id = pack + "/flow/" + slug,
                                                      .pack_id = pack,
                                                      .kind = "flow",
                                                      .slug = slug,
                                                      .name = slug,
                                                      .body = body,
                                                      .metadata = metadata,
                                                      .source = "user"}));
  }
  // Mirrors the layout on disk: the owner, here a pack id, appears as its SHA-256 and not as plain
  // text, and below it there is one directory per resource id.
  std::string Dir(const std::string& owner, const std::string& id) {
    return files_ + "/resources/" + crypto::Sha256Hex(owner) + "/" + id;
  }
  static void Overwrite(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  }
  static mode_t Mode(const std::string& path) {
    // Uses lstat so that a symbolic link would show its own mode and not that of its target. The
    // struct starts zeroed, so a failed call returns 0 and the caller's comparison fails as well.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  Context ctx_;
  sqldb::testing::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string files_ = dir_.path() + "/packs";
  std::shared_ptr<sqldb::DB> db_;
  std::shared_ptr<repository::packs::PackRepository> repo_;
  std::unique_ptr<PromptPackService> service_;
};

// Equal bytes give an equal id, so the second upload finds the first record and returns it: both
// rounds expect "first.png". The padded " acme " must land in the directory of "acme", and
// "dir/first.png" must lose its directory part.
TEST_F(PackResourcesTest, SameBytesUnderTwoNamesKeepTheFirstRecord) {
  AddPack("acme");
  for (const char* name : {"dir/first.png", "second.png"}) {
    Result<archive::Resource> got = service_->UploadResource(ctx_, " acme ", name, "image", kPNG);
    PLUVO_ASSERT_OK(got);
    EXPECT_EQ(got->id, kPNGID);
    EXPECT_EQ(got->name, "first.png") << name;
    EXPECT_EQ(got->mime_type, "image/png");
  }
  const std::string dir = Dir("acme", kPNGID);
  EXPECT_EQ(Mode(fs::path(dir).parent_path()), 0700);
  EXPECT_EQ(Mode(dir + "/content"), 0600);
  EXPECT_EQ(Mode(dir + "/metadata.json"), 0600);
  std::vector<std::string> left;
  // The owner directory has to hold exactly one child after two uploads, which shows that the
  // repeated upload leaves neither a second copy nor a working directory behind.
  for (const auto& e : fs::directory_iterator(fs::path(dir).parent_path())) {
    left.push_back(e.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>{kPNGID}) << "no .upload- directory stays";

  Result<archive::ResourceFile> view = service_->ViewResource(ctx_, "acme", kPNGID);
  PLUVO_ASSERT_OK(view);
  EXPECT_EQ(view->data, kPNG);
}

TEST_F(PackResourcesTest, RefusedUploadsAndIds) {
  AddPack("acme");
  AddPack("shop", "imported");
  // Each row breaks one rule: a pack that is not local, a pack that does not exist, a kind that
  // contradicts the PNG bytes, and empty content. Messages are compared whole, so a change of
  // wording shows up here.
  struct Case {
    std::string pack, name, kind, data, want;
  } cases[] = {
      {"shop", "a.png", "image", kPNG,
       "prompt pack is read-only: only copied local packs can be modified: shop"},
      {"nope", "a.png", "image", kPNG, "prompt pack not found: nope"},
      {"acme", "a.png", "video", kPNG, "invalid prompt pack: 文件内容不符合 video 素材类型"},
      {"acme", "a.png", "image", "", "invalid prompt pack: 素材不能为空，且不能超过 64 MiB"},
  };
  for (const Case& c : cases) {
    Result<archive::Resource> got = service_->UploadResource(ctx_, c.pack, c.name, c.kind, c.data);
    ASSERT_FALSE(got.ok()) << c.pack << " " << c.kind;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // One id has the right length but uppercase digits, the other has valid digits but is one short
  // of 64. The imported pack "shop" is used on purpose: viewing is not refused as read-only, so
  // the id check is what answers.
  for (const std::string& id : {std::string(64, 'A'), std::string(63, 'a')}) {
    Result<archive::ResourceFile> got = service_->ViewResource(ctx_, "shop", id);
    ASSERT_FALSE(got.ok()) << id;
    EXPECT_TRUE(Is(got.error(), ErrInvalidPack()));
    EXPECT_EQ(got.error().Message(), "invalid prompt pack: invalid resource id");
  }
}

// Damages the stored files behind the service's back and expects the next read to notice, so a
// read may not rely on the checks made at upload.
TEST_F(PackResourcesTest, EveryReadChecksTheStoredFiles) {
  AddPack("acme");
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> damage;
    std::string want;
  } cases[] = {
      {"content changed", [](const std::string& d) { Overwrite(d + "/content", kPNG + "!"); },
       "invalid prompt pack: resource \"a.png\" content/metadata mismatch"},
      {"other id",
       [](const std::string& d) {
         // Everything here fits the content, including the size of 14, except the id. The case
         // therefore reaches the identity check and not the content check.
         Overwrite(d + "/metadata.json",
                   Sprintf(R"({"id":%q,"name":"a.png","kind":"image","mimeType":"image/png",)"
                           R"("size":14})",
                           std::string(64, 'b')));
       },
       "invalid prompt pack: resource identity mismatch"},
      {"metadata gone", [](const std::string& d) { fs::remove(d + "/metadata.json"); },
       "invalid prompt pack: 技能包素材缺失，请重新上传（" + kPNGID + "）"},
  };
  for (const Case& c : cases) {
    // Clears the files left by the previous case; otherwise the upload of the same bytes would
    // meet an already damaged resource directory.
    fs::remove_all(files_);
    PLUVO_ASSERT_OK(service_->UploadResource(ctx_, "acme", "a.png", "image", kPNG));
    // A good read before the damage proves that the failure after it comes from the damage alone.
    PLUVO_ASSERT_OK(service_->ReadResource("acme", kPNGID));
    c.damage(Dir("acme", kPNGID));
    Result<archive::ResourceFile> got = service_->ReadResource("acme", kPNGID);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

// Pinning makes a copy that is found by resource id alone. Pack row and pack files are both
// removed before the read, so the answer can only come from that copy.
TEST_F(PackResourcesTest, PinnedResourceOutlivesItsPack) {
  AddPack("acme");
  PLUVO_ASSERT_OK(service_->UploadResource(ctx_, "acme", "a.png", "image", kPNG));
  Result<workflow::FlowDefinition> flow = workflow::ParseFlowDefinition(FlowUsing(kPNGID));
  PLUVO_ASSERT_OK(flow);
  PLUVO_ASSERT_OK(service_->PinFlowResources(ctx_, "acme", *flow));
  PLUVO_ASSERT_OK(repo_->DeletePack("acme"));
  // Removes the owner's whole directory, one level above the single resource.
  fs::remove_all(fs::path(Dir("acme", kPNGID)).parent_path());

  Result<workflow::FlowValueItem> item = service_->PinnedFlowResource(ctx_, kPNGID, "image");
  PLUVO_ASSERT_OK(item);
  // The 14 bytes of kPNG encode to 20 base64 characters, the last one padding. The content travels
  // inside the URL, which is why asset_id stays empty.
  EXPECT_EQ(item->url, "data:image/png;base64,iVBORw0KGgpwaXhlbHM=");
  EXPECT_EQ(item->asset_id, "");
  // The id exists, but the kind asked for must also agree with the pinned one.
  Result<workflow::FlowValueItem> video = service_->PinnedFlowResource(ctx_, kPNGID, "video");
  ASSERT_FALSE(video.ok());
  EXPECT_EQ(video.error().Message(), "invalid prompt pack: pinned resource kind mismatch");
}

TEST_F(PackResourcesTest, PinningRefusesAMissingOrMismatchedResource) {
  AddPack("acme");
  PLUVO_ASSERT_OK(service_->UploadResource(ctx_, "acme", "a.png", "image", kPNG));
  // A well-formed id with nothing stored under it, so the lookup fails and not the id format
  // check.
  const std::string other(64, 'c');
  struct Case {
    std::string body, want;
  } cases[] = {
      {FlowUsing(kPNGID, "video"), "invalid prompt pack: constant media kind mismatch"},
      {FlowUsing(other), "invalid prompt pack: 技能包素材缺失，请重新上传（" + other + "）"},
  };
  for (const Case& c : cases) {
    Result<workflow::FlowDefinition> flow = workflow::ParseFlowDefinition(c.body);
    // Both flows must parse, which places the refusal in the pinning step and not in the parser.
    PLUVO_ASSERT_OK(flow);
    Error err = service_->PinFlowResources(ctx_, "acme", *flow);
    EXPECT_EQ(err.Message(), c.want);
  }
  // The first case names a resource that does exist, so this shows that a refused pin leaves no
  // usable copy of it.
  EXPECT_FALSE(service_->PinnedFlowResource(ctx_, kPNGID, "image").ok()) << "nothing was pinned";
}

// The flow in "dst" has no body of its own and only points at the one in "src". ReadResource looks
// at the pack's own files, while ViewResource also follows the link and stores a copy, after which
// ReadResource succeeds too.
TEST_F(PackResourcesTest, LinkedFlowResourceIsCopiedInOnFirstRead) {
  AddPack("src");
  AddPack("dst");
  PLUVO_ASSERT_OK(service_->UploadResource(ctx_, "src", "a.png", "image", kPNG));
  AddFlow("src", "make", FlowUsing(kPNGID));
  AddFlow("dst", "make", "",
          R"({"linked":true,"copied_from":"src/flow/make","copied_from_pack":"src"})");

  EXPECT_FALSE(service_->ReadResource("dst", kPNGID).ok());
  Result<archive::ResourceFile> got = service_->ViewResource(ctx_, "dst", kPNGID);
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->data, kPNG);
  PLUVO_EXPECT_OK(service_->ReadResource("dst", kPNGID));

  // A second linking pack is needed because "dst" now owns a copy and would no longer have to go
  // to the source.
  AddPack("dst2");
  AddFlow("dst2", "make", "",
          R"({"linked":true,"copied_from":"src/flow/make","copied_from_pack":"src"})");
  // Only the source field of the row changes; the resource files of "src" stay in place. The
  // refusal therefore comes from the pack no longer being local, not from a missing file.
  AddPack("src", "imported");
  Result<archive::ResourceFile> refused = service_->ViewResource(ctx_, "dst2", kPNGID);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), ErrPackReadOnly())) << refused.error().Message();
}

// Checks a bundle purely in memory, so it needs no fixture: resource ids must be unique, content
// must match its record, and every constant media node must find a resource of its own kind.
TEST(PackResourceBundleTest, ArchiveResourcesMustFitItsFlows) {
  Result<archive::ResourceFile> png = archive::NewResource("a.png", "image", kPNG);
  PLUVO_ASSERT_OK(png);
  auto flow = [](std::string body) {
    return archive::Entry{.kind = "flow", .slug = "make", .body = std::move(body)};
  };
  struct Case {
    std::string name;
    std::vector<archive::ResourceFile> resources;
    std::vector<archive::Entry> entries;
    std::string want;  // empty: accepted
  } cases[] = {
      {"fits", {*png}, {flow(FlowUsing(kPNGID))}, ""},
      {"twice", {*png, *png}, {}, "invalid prompt pack: invalid pack resources"},
      {"missing",
       {},
       {flow(FlowUsing(kPNGID))},
       "invalid prompt pack: flow make node c: missing or mismatched resource"},
      {"other kind",
       {*png},
       {flow(FlowUsing(kPNGID, "video"))},
       "invalid prompt pack: flow make node c: missing or mismatched resource"},
      {"bad bytes",
       {archive::ResourceFile{.resource = png->resource, .data = kPNG + "!"}},
       {},
       "invalid prompt pack: resource \"a.png\" content/metadata mismatch"},
  };
  for (const Case& c : cases) {
    archive::Bundle bundle{.resources = c.resources, .entries = c.entries};
    // A successful Error has an empty message, which lets accepted and refused bundles share one
    // comparison.
    EXPECT_EQ(internal::ValidateBundleResources(bundle).Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace pluvo::service::promptpacks
