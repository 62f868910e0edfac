// Pack export and stored pack files: real SQLite, a real resource directory, the ZIP listed
// by the system's unzip, and a real child process stopped in the middle of a store.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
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
#include "services/server/internal/service/promptpacks/archive/codec/codec.h"
#include "services/server/internal/service/promptpacks/service.h"
#include "services/server/internal/service/workflow/graph_test_support.h"

namespace pluvo::service::promptpacks {
namespace {

namespace fs = std::filesystem;
using repository::packs::PackCategoryModel;
using repository::packs::PackEntryModel;
using repository::packs::PackModel;
using workflow::graphtest::Edge;
using workflow::graphtest::Flow;
using workflow::graphtest::Graph;
using workflow::graphtest::Node;

// The first eight bytes are the PNG signature and the rest is plain text, not picture data.
// UploadResource takes it as an image in the test below, so what follows the signature need not
// decode.
const std::string kExportPNG = std::string("\x89PNG\r\n\x1A\n", 8) + "pixels";

// The member names `unzip -Z1` lists for the archive.
std::vector<std::string> UnzipNames(const std::string& dir, const std::string& zip) {
  const std::string path = dir + "/listed.zip";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before unzip opens it.
  std::ofstream(path, std::ios::binary) << zip;
  std::vector<std::string> names;
  FILE* p = ::popen(("unzip -Z1 " + path).c_str(), "r");
  // A failed start comes back as a one-element list that no expected listing equals, so the
  // caller's comparison fails and prints the reason.
  if (p == nullptr) return {"popen failed"};
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    names.push_back(s);
  }
  // pclose gives the child's wait status, so an archive that unzip complains about fails here even
  // if the names it printed are the expected ones.
  EXPECT_EQ(::pclose(p), 0);
  return names;
}

// Each test gets its own temporary directory with a database file and a folder for stored packs.
// Rows are written straight through repo_, so a test can set up entries that ExportPack then has
// to refuse.
class PackExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = repository::OpenSQLite(ctx_, dir_.path() + "/settings.db");
    PLUVO_ASSERT_OK(db);
    db_ = *db;
    PLUVO_ASSERT_OK(repository::EnsureSettingsRepositorySchemas(ctx_, *db_));
    repo_ = std::make_shared<repository::packs::PackRepository>(db_);
    service_ = std::make_unique<PromptPackService>(repo_, Error(), files_);
  }
  // The service and the repository use db_, so both are dropped before the database is closed.
  // googletest also calls TearDown after a fatal failure in SetUp, when db_ may still be null.
  void TearDown() override {
    service_.reset();
    repo_.reset();
    if (db_) {
      PLUVO_EXPECT_OK(db_->Close());
    }
  }

  // The name mixes characters that an exported file name can't keep with ones that it can, and the
  // times are fixed. A failed ASSERT in here returns from this helper only, not from the test that
  // called it.
  void AddPack(const std::string& id, const std::string& source = "local") {
    PLUVO_ASSERT_OK(repo_->UpsertPack(PackModel{.id = id,
                                                .name = "Acme <&> 包",
                                                .version = "1.0.0",
                                                .author = "me",
                                                .source = source,
                                                .enabled = true,
                                                .created_at = Time::FromUnix(1714550400),
                                                .updated_at = Time::FromUnix(1714550400)}));
  }
  // Builds the id as pack/kind/slug, for example acme/prompt/plain, and fills the description,
  // which a skill needs for export. A test that wants a skill without one writes the row itself.
  void AddEntry(const std::string& pack, const std::string& kind, const std::string& slug,
                const std::string& body, const std::string& metadata = "{}") {
    PLUVO_ASSERT_OK(repo_->UpsertEntry(PackEntryModel{.id = pack + "/" + kind + "/" + slug,
                                                      .pack_id = pack,
                                                      .kind = kind,
                                                      .slug = slug,
                                                      .name = "Name " + slug,
                                                      .description = "About " + slug,
                                                      .body = body,
                                                      .metadata = metadata,
                                                      .source = "user"}));
  }

  Context ctx_;
  sqldb::testing::TempDir dir_;
  // Initialised from dir_, so it has to stay declared after it: members are built in declaration
  // order. They are destroyed in reverse, so dir_ also outlives db_ and the service.
  std::string files_ = dir_.path() + "/packs";
  std::shared_ptr<sqldb::DB> db_;
  std::shared_ptr<repository::packs::PackRepository> repo_;
  std::unique_ptr<PromptPackService> service_;
};

TEST_F(PackExportTest, ExportsAPlainDeterministicArchive) {
  AddPack("acme");
  PLUVO_ASSERT_OK(repo_->UpsertCategory(
      PackCategoryModel{.pack_id = "acme", .id = "style", .label = "Style", .order = 2}));
  AddEntry("acme", "prompt", "plain", "Plain body\r\n");
  AddEntry("acme", "prompt", "typed", "Typed", R"({"category":"style","type":"look"})");
  // document_category leaves the hint and becomes a front matter key of its own. The other hint
  // keys are sorted and their values trimmed, so alpha comes before zeta and " a " becomes a.
  AddEntry("acme", "skill", "writer", "Write.",
           R"({"hint":{"zeta":"z","alpha":" a ","document_category":"novel"}})");
  // Hidden entries stay out of the archive: the listing below has four members and no secret.
  AddEntry("acme", "skill", "secret", "Hidden.", R"({"hidden":true})");

  Result<ExportedPack> first = service_->ExportPack(ctx_, " acme ");
  PLUVO_ASSERT_OK(first);
  // The padded and the bare id must find the same pack and give the same bytes, so nothing in the
  // archive may depend on the moment of the export.
  Result<ExportedPack> again = service_->ExportPack(ctx_, "acme");
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(first->data, again->data);
  // Each angle bracket turns into a dash, while the ampersand, the spaces and the Chinese
  // character stay. The manifest keeps the name unchanged.
  EXPECT_EQ(first->file_name, "Acme -&- 包.qvpack");
  ASSERT_GT(first->data.size(), 5u);
  EXPECT_EQ(first->data.substr(0, 5), std::string("QVPK\x01", 5)) << "no resources: version 1";

  Result<std::string> zip = codec::Decode(first->data);
  PLUVO_ASSERT_OK(zip);
  EXPECT_EQ(UnzipNames(dir_.path(), *zip),
            (std::vector<std::string>{"pack.json", "prompts/plain.md", "prompts/typed.md",
                                      "skills/writer.skill.md"}));
  Result<archive::Bundle> back = archive::ParseZip(ctx_, *zip);
  PLUVO_ASSERT_OK(back);
  std::map<std::string, std::string> raw;
  for (const archive::Entry& e : back->entries) raw[e.slug] = e.raw;
  // The prompt names no category and comes out under extra, and the CRLF at the end of its body
  // has become a single LF.
  EXPECT_EQ(raw["plain"], "---\nid: plain\nname: Name plain\ncategory: extra\n---\nPlain body\n");
  EXPECT_EQ(raw["typed"],
            "---\nid: typed\nname: Name typed\ncategory: style\ntype: look\n---\nTyped\n");
  // A skill's name line carries the slug, writer, and not the stored name, Name writer; a prompt's
  // name line does carry the stored name.
  EXPECT_EQ(raw["writer"],
            "---\nname: writer\ndescription: About writer\ndocument_category: novel\nhint:\n"
            "  alpha: a\n  zeta: z\n---\nWrite.\n");
  EXPECT_EQ(back->manifest.name, "Acme <&> 包");
  EXPECT_EQ(back->categories, (std::vector<archive::Category>{{"style", "Style", 2}}));
}

TEST_F(PackExportTest, AFlowCarriesItsResources) {
  AddPack("acme");
  PLUVO_ASSERT_OK(service_->UploadResource(ctx_, "acme", "a.png", "image", kExportPNG));
  // A resource is stored under the SHA-256 of its bytes, so the id can be worked out here without
  // asking the upload for it.
  const std::string id = crypto::Sha256Hex(kExportPNG);
  AddEntry("acme", "flow", "make",
           Flow(Graph(
               {Node("ref", "image",
                     Sprintf(R"("definition":{"role":"constant"},"value":{"resourceId":%q})", id)),
                Node("img", "image", R"("config":{})")},
               {Edge("e", "ref", "image", "img", "references")})));
  Result<ExportedPack> got = service_->ExportPack(ctx_, "acme");
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->data.substr(0, 5), std::string("QVPK\x03", 5));
  Result<std::string> zip = codec::Decode(got->data);
  PLUVO_ASSERT_OK(zip);
  // Resources come before pack.json in the archive, and the flow's own file after it.
  EXPECT_EQ(UnzipNames(dir_.path(), *zip),
            (std::vector<std::string>{"resources/" + id, "pack.json", "flows/make.flow.json"}));
  Result<ExportedPack> again = service_->ExportPack(ctx_, "acme");
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(got->data, again->data);
}

TEST_F(PackExportTest, RefusedExports) {
  AddPack("shop", "imported");
  AddPack("acme");
  // Written without AddEntry, which would fill in the description that this case needs to be
  // blank.
  PLUVO_ASSERT_OK(repo_->UpsertEntry(PackEntryModel{.id = "acme/skill/blank",
                                                    .pack_id = "acme",
                                                    .kind = "skill",
                                                    .slug = "blank",
                                                    .name = "blank",
                                                    .body = "b",
                                                    .metadata = "{}"}));
  // Entries that no write may store whole: a prompt without a name, a skill without a body.
  AddPack("unnamed");
  PLUVO_ASSERT_OK(repo_->UpsertEntry(PackEntryModel{.id = "unnamed/prompt/intro",
                                                    .pack_id = "unnamed",
                                                    .kind = "prompt",
                                                    .slug = "intro",
                                                    .name = " ",
                                                    .body = "Body",
                                                    .metadata = "{}"}));
  AddPack("empty");
  AddEntry("empty", "skill", "writer", " \n ");
  // The id is trimmed before the lookup, so the padded one is reported as nope. The last three
  // packs each hold just the one entry that their message names.
  struct Case {
    std::string pack, want;
  } cases[] = {
      {"shop", "prompt pack is read-only: only copied local packs can be modified: shop"},
      {" nope ", "prompt pack not found: nope"},
      {"acme", "invalid prompt pack: skill \"blank\" description is required"},
      {"unnamed", "invalid prompt pack: prompt \"intro\" is incomplete"},
      {"empty", "invalid prompt pack: skill \"writer\" is incomplete"},
  };
  for (const Case& c : cases) {
    Result<ExportedPack> got = service_->ExportPack(ctx_, c.pack);
    ASSERT_FALSE(got.ok()) << c.pack;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// The exact id and version, digested: what tells apart stored names that sanitise alike.
std::string NameDigest(const std::string& id, const std::string& version) {
  // The NUL between the parts keeps their border: without it, id a with version bc and id ab with
  // version c would be hashed as the same text. Sixteen hex digits keep 64 bits of the hash.
  return crypto::Sha256Hex(id + '\0' + version).substr(0, 16);
}

TEST(PackFileNamesTest, NamesOfStoredAndDownloadedFiles) {
  // In stored names a run of other characters becomes one dash, so a..b gives a-b, and a part with
  // nothing left, such as --, becomes prompt-pack; the digest is taken over the untrimmed input.
  // Readable names keep Chinese characters, fall back from the name to the id and then to
  // prompt-pack, and are cut: 100 times x followed by -y leaves 96 times x.
  struct Case {
    std::string got, want;
  } cases[] = {
      {internal::SafePackFileName(" Acme_Pack ", "1.0.0 beta", ".ZIP"),
       "acme-pack-1-0-0-beta-" + NameDigest(" Acme_Pack ", "1.0.0 beta") + ".qvpack"},
      {internal::SafePackFileName("a..b", "--", ".qvpack"),
       "a-b-prompt-pack-" + NameDigest("a..b", "--") + ".qvpack"},
      {internal::SanitizeFilePart("  "), "prompt-pack"},
      {internal::ReadablePackFileName("我的技能包", "acme"), "我的技能包.qvpack"},
      {internal::ReadablePackFileName("?*", "*?"), "prompt-pack.qvpack"},
      {internal::ReadablePackFileName("", " acme "), "acme.qvpack"},
      {internal::ReadablePackFileName(" a:b  /  c. ", "x"), "a-b - c.qvpack"},
      {internal::ReadablePackFileName(std::string(100, 'x') + "-y", "x"),
       std::string(96, 'x') + ".qvpack"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(PackExportTest, StoredPackFileIsPrivateAndReplacedWhole) {
  const archive::Manifest manifest{.id = "acme", .version = "1.0"};
  Result<std::string> path = service_->PersistUploadedPack("first", ".qvpack", manifest);
  PLUVO_ASSERT_OK(path);
  EXPECT_EQ(*path, files_ + "/acme-1-0-" + NameDigest("acme", "1.0") + ".qvpack");
  // Same manifest, and an extension that differs only in case, so the name is the same and this
  // store has to replace the first.
  PLUVO_ASSERT_OK(service_->PersistUploadedPack("second", ".QVPACK", manifest));
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask takes in the setuid, setgid and sticky bits along with the permissions, so exactly
  // read and write for the owner must be set.
  EXPECT_EQ(st.st_mode & 07777, 0600);
  std::ifstream in(*path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second");
}

// The child may write 1 MiB; the kernel stops it with SIGXFSZ in the middle of a 4 MiB
// store, after it began writing and before anything could be committed.
TEST_F(PackExportTest, AStoreKilledMidWriteLeavesNoFileUnderTheFinalName) {
  const archive::Manifest manifest{.id = "acme", .version = "2.0"};
  const std::string final_path = files_ + "/acme-2-0.qvpack";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // SIGXFSZ dumps core by default; a limit of zero keeps a core file from being written.
    struct rlimit none {
      0, 0
    };
    ::setrlimit(RLIMIT_CORE, &none);
    struct rlimit cap {
      1 << 20, 1 << 20
    };
    ::setrlimit(RLIMIT_FSIZE, &cap);
    // Four MiB against a limit of one, so the write can't finish. The child leaves through _exit,
    // which runs no destructors or exit handlers, so it doesn't tear down the directory and
    // database that the parent still uses. Codes 0 and 3 tell a finished store from a returned
    // error in the message below.
    Result<std::string> got =
        service_->PersistUploadedPack(std::string(4 << 20, 'p'), ".qvpack", manifest);
    ::_exit(got.ok() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_FALSE(fs::exists(final_path));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(files_)) left.push_back(e.path().filename());
  EXPECT_EQ(left.size(), 1u) << "only the aborted temporary file";
  for (const std::string& name : left) EXPECT_NE(name, "acme-2-0.qvpack");
}

TEST_F(PackExportTest, PublicationSnapshotsTakeTheNewIdentity) {
  AddPack("acme");
  // template_id equals the entry's old id and "is" equals the old pack id, so both are rewritten.
  // "see" only contains such an id within a longer text and stays as it is.
  AddEntry("acme", "skill", "s", "Body",
           R"({"template_id":"acme/skill/s","hint":{"see":"acme/skill/s and more","is":"acme"}})");
  Result<ExportedPack> pub =
      service_->ExportPublicationSnapshot(ctx_, "acme", "pub", "2.0", {"z-pkg", "a-pkg", "pub"});
  PLUVO_ASSERT_OK(pub);
  EXPECT_EQ(pub->pack.id, "pub");
  EXPECT_EQ(pub->pack.version, "2.0");
  Result<std::string> zip = codec::Decode(pub->data);
  PLUVO_ASSERT_OK(zip);
  Result<archive::Bundle> back = archive::ParseZip(ctx_, *zip);
  PLUVO_ASSERT_OK(back);
  EXPECT_EQ(back->manifest.id, "pub");
  // Extra ids are added after the publication id is taken out of the collected ones.
  EXPECT_EQ(back->manifest.derived_from_package_ids,
            (std::vector<std::string>{"a-pkg", "pub", "z-pkg"}));
  ASSERT_EQ(back->entries.size(), 1u);
  EXPECT_EQ(back->entries[0].id, "pub/skill/s");
  EXPECT_EQ(back->entries[0].metadata["template_id"], "pub/skill/s");
  EXPECT_EQ(back->entries[0].metadata["hint"]["see"], "acme/skill/s and more");
  EXPECT_EQ(back->entries[0].metadata["hint"]["is"], "pub");

  // The file becomes an imported pack's origin: its derived ids come along, sorted, less
  // the publication id itself.
  Result<std::string> origin = service_->PersistUploadedPack(pub->data, ".qvpack", back->manifest);
  PLUVO_ASSERT_OK(origin);
  PLUVO_ASSERT_OK(repo_->UpsertPack(PackModel{.id = "shop",
                                              .name = "Shop",
                                              .version = "1",
                                              .source = "imported",
                                              .origin = *origin,
                                              .enabled = true,
                                              .created_at = Time::FromUnix(1714550400),
                                              .updated_at = Time::FromUnix(1714550400)}));
  // An imported pack may be published under its own id. Under another id, as in the last call, it
  // is refused as read-only.
  Result<ExportedPack> own = service_->ExportPublicationSnapshot(ctx_, "shop", "shop", "3", {});
  PLUVO_ASSERT_OK(own);
  Result<std::string> own_zip = codec::Decode(own->data);
  PLUVO_ASSERT_OK(own_zip);
  Result<archive::Bundle> own_back = archive::ParseZip(ctx_, *own_zip);
  PLUVO_ASSERT_OK(own_back);
  EXPECT_EQ(own_back->manifest.derived_from_package_ids,
            (std::vector<std::string>{"a-pkg", "pub", "z-pkg"}));
  Result<ExportedPack> other = service_->ExportPublicationSnapshot(ctx_, "shop", "new", "3", {});
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(Is(other.error(), ErrPackReadOnly()));
}

TEST_F(PackExportTest, SnapshotVersions) {
  AddPack("acme");
  // The trimmed version goes into both the returned pack and the manifest, in place of the stored
  // 1.0.0. A pack without entries is enough for this.
  Result<ExportedPack> trimmed = service_->ExportPackSnapshotAtVersion(ctx_, "acme", " 1.2 ");
  PLUVO_ASSERT_OK(trimmed);
  EXPECT_EQ(trimmed->pack.version, "1.2");
  Result<std::string> zip = codec::Decode(trimmed->data);
  PLUVO_ASSERT_OK(zip);
  Result<archive::Bundle> back = archive::ParseZip(ctx_, *zip);
  PLUVO_ASSERT_OK(back);
  EXPECT_EQ(back->manifest.version, "1.2");
  // One version is too long with its 65 characters, the other is empty once trimmed; both give the
  // same message.
  for (const std::string& v : {std::string(65, 'v'), std::string("  ")}) {
    Result<ExportedPack> got = service_->ExportPackSnapshotAtVersion(ctx_, "acme", v);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "invalid prompt pack: snapshot version is invalid");
  }
}

}  // namespace
}  // namespace pluvo::service::promptpacks
