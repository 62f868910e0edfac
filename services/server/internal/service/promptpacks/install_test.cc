// Pack installation on both engines, with archives written by the archive writer, stored pack
// files in a real directory and unpacked archive directories read from disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/unique_fd.h"
#include "services/server/internal/service/promptpacks/archive/codec/codec.h"
#include "services/server/internal/service/promptpacks/pack_service_test_support.h"
#include "services/server/internal/service/workflow/graph_test_support.h"

namespace pluvo::service::promptpacks {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveOf;
using testing::ArchiveSpec;
using testing::PackServiceTest;

// Runs the service against a real repository and a real directory, files_, in which stored
// archives and resources end up. The helpers read back what an install left behind, in forms that
// compare directly with expected values.
class PackInstallTest : public PackServiceTest {
 protected:
  // Sorted because directory iteration has no fixed order. With the error_code overload a
  // directory that does not exist yet gives an empty list instead of throwing, so this can be
  // called before anything was stored.
  std::vector<std::string> StoredFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(files_, ec)) {
      if (item.path().extension() == ".qvpack") out.push_back(item.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> EntryIDs(const std::string& pack) {
    std::vector<std::string> out;
    Result<std::vector<repository::packs::PackEntryModel>> rows = repo_->ListEntriesByPack(pack);
    // A failed lookup becomes a one-element list holding the message, so a comparison fails and
    // shows the reason instead of passing as "no entries".
    if (!rows.ok()) return {rows.error().Message()};
    for (const auto& r : *rows) out.push_back(r.id);
    return out;
  }
  // An unpacked archive directory holding one prompt.
  std::string UnpackedDir(const std::string& id, const std::string& prompt) {
    // The id is part of the directory name, so packs unpacked within one test do not mix.
    const std::string dir = dir_.path() + "/unpacked-" + id;
    fs::create_directories(dir + "/prompts");
    // Both streams are temporaries: each file is flushed and closed at the end of its statement,
    // before an install reads it.
    std::ofstream(dir + "/pack.json")
        << R"({"id":")" << id << R"(","name":"Dir )" << id << R"(","version":"2.0.0"})";
    std::ofstream(dir + "/prompts/" + prompt + ".md")
        << "---\nid: " << prompt << "\nname: From dir\n---\nDirectory body\n";
    return dir;
  }
  // Without previous this describes a first install, with it an update of that release. A test
  // that needs create_only sets it on the returned value.
  InstallProvenance Release(const std::string& id, const std::string& release,
                            const std::string& version, const std::string& previous = "") {
    return InstallProvenance{.previous_release_id = previous,
                             .package_id = id,
                             .release_id = release,
                             .version = version};
  }
};

TEST_P(PackInstallTest, UploadRefusals) {
  // A well-formed archive, so that the first two cases can fail on the file name alone.
  const std::string good = ArchiveOf({.id = "acme", .prompts = {"intro"}});
  struct Case {
    // want is compared as a prefix, because messages such as the decoding and flow errors go on
    // with a reason from a lower layer.
    std::string name, file, data, want;
  } cases[] = {
      {"zip", "acme.zip", good, "invalid prompt pack: expected .qvpack file"},
      {"no extension", "acme", good, "invalid prompt pack: expected .qvpack file"},
      {"empty", "acme.qvpack", "", "invalid prompt pack: file is empty"},
      {"not a container", "acme.qvpack", "PK\x03\x04", "invalid prompt pack: decoding .qvpack: "},
      {"retired id", "b.qvpack", ArchiveOf({.id = "builtin", .prompts = {"intro"}}),
       "invalid prompt pack: retired pack id is reserved"},
      {"bad flow", "f.qvpack", ArchiveOf({.id = "flows", .flow_body = "{}"}),
       "invalid prompt pack: flow \"make\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Pack> got = service_->InstallData(ctx_, c.file, c.data);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), ErrInvalidPack()));
    EXPECT_TRUE(strings::HasPrefix(got.error().Message(), c.want)) << got.error().Message();
  }
  // The size rule counts bytes: exactly 512 MiB passes it, one byte more does not.
  for (size_t size : {kMaxPackUploadBytes, kMaxPackUploadBytes + 1}) {
    // Neither string is a readable pack, so both calls fail; what differs is the reason. Only the
    // one a byte over the limit may report the size, while the one at the limit has to get as far
    // as a different error.
    Result<Pack> got = service_->InstallData(ctx_, "big.qvpack", std::string(size, 'Q'));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message() == "invalid prompt pack: file is too large",
              size > kMaxPackUploadBytes)
        << got.error().Message();
  }
  // A refused upload must leave neither a stored archive nor entries.
  EXPECT_TRUE(StoredFiles().empty());
  EXPECT_EQ(EntryIDs("acme"), std::vector<std::string>{});
}

TEST_P(PackInstallTest, UploadStoresAnImportedPackOnceAndRefusesAChangedOne) {
  const std::string first = ArchiveOf({.id = "acme", .version = "1.2", .prompts = {"intro"}});
  // The spaces and capitals in the file name check that it is trimmed and lowered before its
  // extension is compared.
  Result<Pack> pack = service_->InstallData(ctx_, " Acme.QVPACK ", first);
  PLUVO_ASSERT_OK(pack);
  EXPECT_EQ(pack->source, "imported");
  EXPECT_TRUE(pack->enabled);
  // The readable id and version, then a digest of the exact pair.
  EXPECT_TRUE(strings::HasPrefix(pack->origin, files_ + "/acme-1-2-") &&
              strings::HasSuffix(pack->origin, ".qvpack"))
      << pack->origin;
  struct stat st;
  ASSERT_EQ(::stat(pack->origin.c_str(), &st), 0);
  // The stored copy is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(Row("acme/prompt/intro").source, "pack");

  Result<Pack> again = service_->InstallData(ctx_, "copy.qvpack", first);
  PLUVO_ASSERT_OK(again);
  // An unchanged updated_at shows that the second upload returned the stored row and wrote
  // nothing, although the file name differs.
  EXPECT_EQ(again->updated_at, pack->updated_at);

  // Same id and same version, but one more prompt: the content decides, not the version. The
  // stored entries must still be the first archive's.
  Result<Pack> changed = service_->InstallData(
      ctx_, "acme.qvpack", ArchiveOf({.id = "acme", .version = "1.2", .prompts = {"intro", "x"}}));
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().Message(), "prompt pack already exists: acme");
  EXPECT_EQ(EntryIDs("acme"), std::vector<std::string>{"acme/prompt/intro"});
}

// The exported bytes equal what the stored pack encodes to, so the upload is recognised as the
// same pack and returns before a file is stored. That is why the source stays local, the entry
// stays the user's, and no archive appears.
TEST_P(PackInstallTest, TheExportOfALocalPackUploadsAsThatPackUnchanged) {
  AddPack("mine");
  AddEntry("mine", "prompt", "intro", "user", R"({"category":"extra"})");
  Result<ExportedPack> exported = service_->ExportPack(ctx_, "mine");
  PLUVO_ASSERT_OK(exported);
  Result<Pack> got = service_->InstallData(ctx_, exported->file_name, exported->data);
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->source, "local");
  EXPECT_EQ(Row("mine/prompt/intro").source, "user");
  EXPECT_TRUE(StoredFiles().empty());
}

TEST_P(PackInstallTest, InstallPathNeverReplacesALocalPack) {
  AddPack("mine");
  AddEntry("mine", "prompt", "own", "user");
  AddCategory("mine", "style", 1, "user");
  // A snapshot of the pack's rows, compared after the refusal to show that nothing was changed on
  // the way to it.
  const std::vector<std::string> before = RowStates("mine");

  const std::string dir = UnpackedDir("mine", "intro");
  // The padded path also checks that InstallPath trims its argument.
  Result<Pack> got = service_->InstallPath(ctx_, " " + dir + " ");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "prompt pack already exists: mine");
  EXPECT_EQ(RowStates("mine"), before);
  Result<Pack> kept = service_->GetPack(ctx_, "mine");
  PLUVO_ASSERT_OK(kept);
  EXPECT_EQ(kept->source, "local");
  EXPECT_EQ(kept->name, "Pack mine");
  Result<repository::packs::PackCategoryModel> category = repo_->GetCategory("mine", "style");
  PLUVO_EXPECT_OK(category);

  // Over an imported pack the directory replaces its content and becomes its origin.
  AddPack("shop", "imported", /*enabled=*/false);
  // An entry the directory does not deliver. Since a path install names no previous release, the
  // content is replaced as a whole and this one has to disappear.
  AddEntry("shop", "prompt", "old");
  Result<Pack> shop = service_->InstallPath(ctx_, UnpackedDir("shop", "intro"));
  PLUVO_ASSERT_OK(shop);
  EXPECT_EQ(shop->origin, dir_.path() + "/unpacked-shop");
  EXPECT_EQ(shop->version, "2.0.0");
  // The pack was disabled before the install, and replacing its content must not switch it on
  // again.
  EXPECT_FALSE(shop->enabled);
  EXPECT_EQ(EntryIDs("shop"), std::vector<std::string>{"shop/prompt/intro"});
}

TEST_P(PackInstallTest, ADamagedArchiveIsInvalidByPathAndByUpload) {
  const std::string path = dir_.path() + "/broken.qvpack";
  // Starts like a container but continues with text that does not decode, so the failure comes
  // from the decoder and not from the first bytes.
  std::ofstream(path) << "QVPK\x01not base64 ~~~";
  Result<Pack> by_path = service_->InstallPath(ctx_, path);
  ASSERT_FALSE(by_path.ok());
  EXPECT_TRUE(Is(by_path.error(), ErrInvalidPack())) << by_path.error().Message();
  Result<Pack> uploaded = service_->InstallData(ctx_, "broken.qvpack", "QVPK\x01not base64 ~~~");
  ASSERT_FALSE(uploaded.ok());
  EXPECT_TRUE(Is(uploaded.error(), ErrInvalidPack()));

  // Here the failure comes from opening the path, not from the archive reader, so the message has
  // the "reading path" prefix.
  Result<Pack> missing = service_->InstallPath(ctx_, dir_.path() + "/nope.qvpack");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(strings::HasPrefix(missing.error().Message(), "invalid prompt pack: reading path: "));
  // Only spaces, hence empty after trimming: refused before the file system is touched.
  EXPECT_EQ(service_->InstallPath(ctx_, "  ").error().Message(),
            "invalid prompt pack: path is required");
}

// Follows one pack through its life as a marketplace release: refusals, a first install, the
// preview of an update, refused updates, the update itself, and last a release of a pack authored
// here. The steps build on each other, so their order matters.
TEST_P(PackInstallTest, MarketplaceReleases) {
  // Entry a is in both archives, b only in the first and c only in the second; the assertions on
  // retained and merged entries rest on this.
  const std::string v1 = ArchiveOf({.id = "shop", .prompts = {"a", "b"}});
  const std::string v2 = ArchiveOf({.id = "shop", .prompts = {"a", "c"}});
  // All three use the same sound archive, so each refusal comes from the provenance. The last one
  // names a previous release while no pack is stored.
  struct Refusal {
    std::string name;
    InstallProvenance provenance;
    std::string want;
  } refusals[] = {
      {"incomplete", Release("shop", " ", "1.0.0"),
       "invalid prompt pack: formal provenance is incomplete"},
      {"other package", Release("other", "r1", "1.0.0"),
       "invalid prompt pack: formal package id mismatch"},
      {"update of nothing", Release("shop", "r2", "2.0.0", "r1"), "prompt pack already exists"},
  };
  for (const Refusal& r : refusals) {
    Result<Pack> got = service_->InstallDataWithProvenance(ctx_, "s.qvpack", v1, r.provenance);
    ASSERT_FALSE(got.ok()) << r.name;
    EXPECT_EQ(got.error().Message(), r.want) << r.name;
  }

  // A release whose version differs from its archive is stored under the release's version.
  Result<Pack> first =
      service_->InstallDataWithProvenance(ctx_, "s.qvpack", v1, Release("shop", "r1", "1.5.0"));
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->release_id, "r1");
  EXPECT_EQ(first->version, "1.5.0");
  // Reads the stored archive itself, not the row: the version has to be rewritten in the file as
  // well, or the two would disagree.
  Result<archive::Bundle> stored = internal::ParsePackFile(ctx_, first->origin);
  PLUVO_ASSERT_OK(stored);
  EXPECT_EQ(stored->manifest.version, "1.5.0");
  const repository::packs::PackEntryModel a = Row("shop/prompt/a");
  // Every entry carries the package and the release it came from, here shop and r1.
  EXPECT_EQ(a.source_package_id + " " + a.source_release_id + " " + a.release_id, "shop r1 r1");
  // Disabled now so that the update below can show that the flag survives it.
  PLUVO_ASSERT_OK(repo_->SetPackEnabled("shop", false));

  Result<std::vector<std::string>> retained = service_->RetainedUpdateEntries(ctx_, "shop", v2);
  PLUVO_ASSERT_OK(retained);
  // Only b is reported: a is delivered again, and c is not stored yet.
  EXPECT_EQ(*retained, std::vector<std::string>{"Prompt b \u00b7 shop/prompt/b"});
  EXPECT_EQ(service_->RetainedUpdateEntries(ctx_, "other", v2).error().Message(),
            "invalid prompt pack");

  // r1 is installed, but this update claims to follow r0, so it must not be applied.
  Result<Pack> stale = service_->InstallDataWithProvenance(ctx_, "s.qvpack", v2,
                                                           Release("shop", "r3", "3.0.0", "r0"));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Message(), "prompt pack already exists");
  // Names no previous release, but create_only forbids touching a pack that already exists.
  InstallProvenance create_only = Release("shop", "r2", "2.0.0");
  create_only.create_only = true;
  EXPECT_EQ(
      service_->InstallDataWithProvenance(ctx_, "s.qvpack", v2, create_only).error().Message(),
      "prompt pack already exists");

  // The update names the installed release, r1, so it is accepted where the one that named r0 was
  // not.
  Result<Pack> update = service_->InstallDataWithProvenance(ctx_, "s.qvpack", v2,
                                                            Release("shop", "r2", "2.0.0", "r1"));
  PLUVO_ASSERT_OK(update);
  EXPECT_EQ(update->release_id, "r2");
  EXPECT_FALSE(update->enabled);
  // An update stores its archive under a new name instead of the one derived from id and version,
  // so it cannot overwrite the archive in use.
  EXPECT_TRUE(strings::HasPrefix(fs::path(update->origin).filename().string(), "installed-"));
  // An update adds and replaces but does not delete: b is kept although the new archive lacks it.
  EXPECT_EQ(EntryIDs("shop"),
            (std::vector<std::string>{"shop/prompt/a", "shop/prompt/b", "shop/prompt/c"}));

  // A release of a pack authored here only records the release on it.
  AddPack("mine");
  AddEntry("mine", "prompt", "own", "user");
  // The archive's own prompt, other, must not arrive. Only the release id and version change, and
  // the user's entry stays.
  Result<Pack> recorded = service_->InstallDataWithProvenance(
      ctx_, "m.qvpack", ArchiveOf({.id = "mine", .prompts = {"other"}}),
      Release("mine", "m1", "9.0.0"));
  PLUVO_ASSERT_OK(recorded);
  EXPECT_EQ(recorded->source, "local");
  EXPECT_EQ(recorded->release_id + " " + recorded->version, "m1 9.0.0");
  EXPECT_EQ(EntryIDs("mine"), std::vector<std::string>{"mine/prompt/own"});
  // shop is an imported pack, so recording a release on it directly is refused.
  EXPECT_EQ(service_->RecordSubmittedRelease(ctx_, "shop", "r9", "9").error().Message(),
            "prompt pack is read-only: only local authoring packs can record releases");
}

// A failed installation transaction takes back the archive file it stored, so no pack file
// outlives the pack it was stored for.
TEST_P(PackInstallTest, AFailedInstallTransactionLeavesNoStoredFile) {
  if (GetParam() != testing::TestEngine::kSQLite) GTEST_SKIP() << "the fault is a SQLite trigger";
  // Fires on the first entry, after the archive has been stored and the pack row written in the
  // transaction. That is the point at which the file has to be removed and the row rolled back.
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "CREATE TRIGGER refuse_entries BEFORE INSERT ON pack_entries "
                            "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
  // The two installs below store their file in different ways: the plain upload under a name made
  // from id and version, the create_only release under a new name. Both have to clean up.
  InstallProvenance create_only = Release("shop", "r1", "1.0.0");
  create_only.create_only = true;
  const std::string data = ArchiveOf({.id = "shop", .prompts = {"a"}});
  Result<Pack> uploaded = service_->InstallData(ctx_, "shop.qvpack", data);
  ASSERT_FALSE(uploaded.ok());
  Result<Pack> released =
      service_->InstallDataWithProvenance(ctx_, "shop.qvpack", data, create_only);
  ASSERT_FALSE(released.ok());
  EXPECT_TRUE(StoredFiles().empty());
  // The pack row was written before the failing entry, so its absence shows that the transaction
  // was rolled back.
  EXPECT_FALSE(repo_->GetPack("shop").ok());
}

// The peak resident size of this process since the last reset, in bytes.
int64_t PeakRSSBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives the value in kB after the label. For "VmHWM:  2048 kB", stoll skips the
    // blanks, stops at the unit and yields 2048, which becomes 2097152 bytes. Without such a line
    // the result is -1.
    if (strings::HasPrefix(line, "VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}
// The current size, unlike the peak above. Tests take it as the baseline and subtract it from the
// later peak.
int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (strings::HasPrefix(line, "VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}
// Resets the peak to the current resident size; false where the kernel does not allow it.
bool ResetPeakRSS() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // The stream buffers the write, so a refusal by the kernel may only show on close; fail() is
  // read after it for that reason.
  clear.close();
  return !clear.fail();
}

// A container around a ZIP of the given members, written without the archive writer's own
// checks so that it can hold what the reader must refuse.
std::string RawPack(const std::vector<archive::ZipMember>& members) {
  Result<std::string> zip = archive::WriteZip(members);
  // Recorded as a failure without stopping, since a function that returns a value cannot use the
  // ASSERT macros. The container then wraps an empty string.
  EXPECT_TRUE(zip.ok());
  return codec::Encode(zip.ok() ? *zip : "");
}
// extra is placed inside the JSON object, right before the closing brace, so when it is not empty
// it has to begin with a comma.
std::string ManifestJSON(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":"N","version":"1")" + extra + "}";
}

// A path install reads only regular files and directories, never through a link and never
// from a device or a FIFO, and refuses each as an invalid pack without touching the outside.
TEST_P(PackInstallTest, InstallPathReadsOnlyRegularFilesBelowThePath) {
  const std::string outside = dir_.path() + "/outside";
  fs::create_directories(outside);
  // Valid pack content outside the installed paths: if a link were followed, the install could
  // succeed, and the pack list at the end would show it.
  std::ofstream(outside + "/secret.md") << "---\nid: secret\nname: Secret\n---\nOUTSIDE TEXT\n";
  std::ofstream(outside + "/pack.json") << ManifestJSON("leak");
  const std::string archive_file = dir_.path() + "/real.qvpack";
  std::ofstream(archive_file, std::ios::binary) << ArchiveOf({.id = "real", .prompts = {"a"}});
  fs::create_symlink(archive_file, dir_.path() + "/link.qvpack");
  const std::string fifo = dir_.path() + "/fifo.qvpack";
  // A FIFO without a writer: a plain blocking open for reading would wait here forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // A directory that would install if it were not for one linked prompt, so the link is the only
  // reason to refuse it.
  const std::string linked_prompt = UnpackedDir("lp", "intro");
  fs::create_symlink(outside + "/secret.md", linked_prompt + "/prompts/secret.md");
  const std::string linked_manifest = dir_.path() + "/lm";
  fs::create_directories(linked_manifest);
  fs::create_symlink(outside + "/pack.json", linked_manifest + "/pack.json");
  const std::string linked_dir = dir_.path() + "/ld";
  fs::create_directories(linked_dir);
  std::ofstream(linked_dir + "/pack.json") << ManifestJSON("ld");
  // Here the link is the prompts directory itself and the files in it are regular, so checking the
  // files alone would not be enough.
  fs::create_directory_symlink(outside, linked_dir + "/prompts");

  for (const std::string& path : {std::string("/dev/zero"), fifo, dir_.path() + "/link.qvpack",
                                  linked_prompt, linked_manifest, linked_dir}) {
    SCOPED_TRACE(path);
    // Run aside, so that a read that waits on the FIFO fails the test instead of hanging it.
    auto running =
        std::async(std::launch::async, [&] { return service_->InstallPath(ctx_, path); });
    if (running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Opening the FIFO for writing and closing it again wakes a stuck reader with end of file.
      // Without this the wait below, and the destructor of the future, would block as well.
      int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "the install waited on " << path;
      running.wait();
      continue;
    }
    Result<Pack> got = running.get();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), ErrInvalidPack())) << got.error().Message();
  }
  // One check after all paths: no refusal may have left a pack behind, neither the one called leak
  // nor another.
  Result<std::vector<Pack>> packs = service_->ListPacks(ctx_);
  PLUVO_ASSERT_OK(packs);
  EXPECT_TRUE(packs->empty());
}

// A directory install holds each file at its own size, not at the largest an entry may be.
TEST_P(PackInstallTest, ADirectoryInstallCostsMemoryByItsFiles) {
  // What is measured is the reading of files, which does not depend on the database.
  if (GetParam() != testing::TestEngine::kSQLite) GTEST_SKIP() << "one engine shows it";
  if (!ResetPeakRSS()) GTEST_SKIP() << "the peak resident size cannot be reset here";
  const std::string dir = UnpackedDir("many", "p0");
  // Starts at 1 because UnpackedDir already wrote p0, which makes 40 prompts in all.
  for (int i = 1; i < 40; ++i) {
    std::ofstream(dir + "/prompts/p" + std::to_string(i) + ".md")
        << "---\nid: p" << i << "\nname: P\n---\nbody\n";
  }
  // Reset a second time, after the files were written, so that the peak covers the install and not
  // the preparation.
  ASSERT_TRUE(ResetPeakRSS());
  const int64_t before = ResidentBytes();
  PLUVO_ASSERT_OK(service_->InstallPath(ctx_, dir));
  // The whole install may add less than 32 MiB, however large a single entry is allowed to be.
  EXPECT_LT(PeakRSSBytes() - before, int64_t{32} << 20);
  // Confirms that all files were read, so the low memory use is not the result of reading too
  // little.
  EXPECT_EQ(EntryIDs("many").size(), 40u);
}

// An uploaded file is decoded and read a block at a time: the container and the archive are
// never held whole, so an archive of 60 MiB costs far less than its size.
TEST_P(PackInstallTest, AnUploadInAFileIsReadInBlocks) {
  if (GetParam() != testing::TestEngine::kSQLite) GTEST_SKIP() << "one engine shows it";
  if (!ResetPeakRSS()) GTEST_SKIP() << "the peak resident size cannot be reset here";
  const std::string upload = dir_.path() + "/upload.qvpack";
  {
    std::string blob(size_t{60} << 20, '\0');
    // A generator with a fixed start gives the same bytes on each run. They look random, so
    // compression cannot shrink the archive and the file really is larger than the memory allowed
    // below. The block around this frees the blob before memory is measured.
    uint64_t x = 88172645463325252ull;
    for (char& c : blob) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    std::ofstream(upload, std::ios::binary)
        << RawPack({{"pack.json", ManifestJSON("big")},
                    {"prompts/a.md", "---\nid: a\nname: A\n---\nA\n"},
                    {"notes/blob.bin", std::move(blob)}});
  }
  UniqueFd fd(::open(upload.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_TRUE(ResetPeakRSS());
  // Taken after the reset and before the install, so the difference below is what the install
  // itself added.
  const int64_t before = ResidentBytes();
  Result<Pack> got = service_->InstallFile(ctx_, "upload.qvpack", fd.get());
  PLUVO_ASSERT_OK(got);
  // 24 MiB is less than half of the 60 MiB blob, so the test fails if the archive is held in
  // memory whole even once.
  EXPECT_LT(PeakRSSBytes() - before, int64_t{24} << 20);
  // The blob is neither a prompt nor another entry, so it adds size without adding rows.
  EXPECT_EQ(EntryIDs("big"), std::vector<std::string>{"big/prompt/a"});
  // The stored copy is the uploaded file itself.
  EXPECT_EQ(fs::file_size(got->origin), fs::file_size(upload));
}

// An upload's resources stream from the archive into their stored files: what is stored is
// what the archive held, a declaration the content does not bear out is refused, and nothing
// of the import stays behind, whether it installs or is refused halfway through.
TEST_P(PackInstallTest, AnUploadsResourcesStreamIntoPlaceAndNothingStaysBehind) {
  // The signature is given with its length, 8, and the loop below starts at index 8 so that the
  // content keeps being recognised as a PNG.
  std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(size_t{200} << 10, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 8; i < png.size(); ++i) {  // incompressible, so Deflate stores it as it is
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    png[i] = static_cast<char>(x);
  }
  const std::string gif = "GIF89a" + std::string(1000, 'g');
  // A resource is identified by the SHA-256 of its content, which is what the first refusal below
  // contradicts.
  const std::string png_id = crypto::Sha256Hex(png), gif_id = crypto::Sha256Hex(gif);
  // The order of the fields matters: the stored metadata.json is later compared with this text
  // byte for byte.
  auto record = [](const std::string& id, const std::string& name, const std::string& type,
                   size_t size) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","kind":"image","mimeType":")" + type +
           R"(","size":)" + std::to_string(size) + "}";
  };
  auto manifest = [&](const std::string& id, const std::vector<std::string>& records) {
    return ManifestJSON(id, R"(,"resources":[)" + strings::JoinStrings(records, ",") + "]");
  };
  const std::string png_record = record(png_id, "a.png", "image/png", png.size());
  const std::string gif_record = record(gif_id, "b.gif", "image/gif", gif.size());
  auto container = [](const std::vector<archive::ZipMember>& members) {
    Result<std::string> zip = archive::WriteZip(members);
    EXPECT_TRUE(zip.ok());
    return codec::EncodeWithResources(zip.ok() ? *zip : "");
  };
  auto upload = [&](const std::string& name, const std::string& data) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    // Closed when the lambda returns, thus after InstallFile has finished with it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    return service_->InstallFile(ctx_, name, fd.get());
  };
  // What an import may leave only while it runs: staging directories and files.
  auto leftovers = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& item : fs::recursive_directory_iterator(files_, ec)) {
      // The search is recursive because staging can also occur below the resources directory, and
      // it looks at names only, so files and directories both count.
      const std::string name = item.path().filename().string();
      if (strings::HasPrefix(name, ".upload-") || strings::HasPrefix(name, "member-")) {
        out.push_back(item.path().string());
      }
    }
    return out;
  };

  // A member of the archive with one byte of its stored data changed.
  std::string damaged;
  {
    Result<std::string> zip = archive::WriteZip(
        {{"resources/" + png_id, png}, {"pack.json", manifest("hurt", {png_record})}});
    PLUVO_ASSERT_OK(zip);
    std::string bytes = *zip;
    // The data of a ZIP's first member follows a 30-byte header and the member's name. The name
    // has 10 + 64 = 74 characters, so data starts at 104; half of the 204808 bytes is 102404, and
    // byte 102508 is changed. This holds only while the resource is the first member.
    bytes[30 + ("resources/" + png_id).size() + png.size() / 2] ^= 0x5A;
    damaged = codec::EncodeWithResources(bytes);
  }
  // The sound version of the pack. It is used only cut short: the truncated case keeps the first 5
  // bytes and about half of the rest, ending on a multiple of 4, so that 805 bytes would become
  // 405.
  const std::string whole = container({{"resources/" + png_id, png},
                                       {"pack.json", manifest("whole", {png_record})},
                                       {"prompts/a.md", "---\nid: a\nname: A\n---\nA\n"}});
  // pack is the id in the manifest, used for the file name and to find the resource directory the
  // import would have made. In each case the resource comes before the point of failure, so
  // something has already been streamed when the import is refused.
  struct Refusal {
    std::string name, pack, data, message;
  } refusals[] = {
      {"declared digest of other content", "liar",
       container(
           {{"resources/" + gif_id, png},
            {"pack.json", manifest("liar", {record(gif_id, "a.png", "image/png", png.size())})}}),
       "invalid prompt pack: parsing .qvpack: resource \"a.png\" "
       "content/metadata mismatch"},
      {"declared size short of the content", "short",
       container({{"resources/" + png_id, png},
                  {"pack.json",
                   manifest("short", {record(png_id, "a.png", "image/png", png.size() - 1)})}}),
       "invalid prompt pack: parsing .qvpack: resource \"a.png\" "
       "content/metadata mismatch"},
      {"undeclared resource file", "extra",
       container({{"resources/" + png_id, png},
                  {"resources/" + gif_id, gif},
                  {"pack.json", manifest("extra", {png_record})}}),
       "invalid prompt pack: parsing .qvpack: undeclared or invalid "
       "resource file"},
      {"unsafe member after the resource", "unsafe",
       container({{"resources/" + png_id, png},
                  {"pack.json", manifest("unsafe", {png_record})},
                  {"../escape", "x"}}),
       "invalid prompt pack: parsing .qvpack: unsafe or duplicate archive "
       "entry"},
      {"damaged resource data", "hurt", damaged, "invalid prompt pack: parsing .qvpack: "},
      {"truncated container", "whole", whole.substr(0, 5 + (whole.size() - 5) / 8 * 4),
       "invalid prompt pack: parsing .qvpack: "},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    Result<Pack> got = upload(c.pack + ".qvpack", c.data);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), ErrInvalidPack())) << got.error().Message();
    EXPECT_TRUE(strings::HasPrefix(got.error().Message(), c.message)) << got.error().Message();
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // A pack's resources live in a directory named by the SHA-256 of its id; it must not exist for
    // a pack that was refused.
    EXPECT_FALSE(fs::exists(files_ + "/resources/" + crypto::Sha256Hex(c.pack)));
    EXPECT_TRUE(StoredFiles().empty());
  }

  // A flow uses both, so that the stored pack is compared with its resources; they are
  // declared in id order, the order a stored pack lists them in.
  auto constant = [](const std::string& node, const std::string& id) {
    return workflow::graphtest::Node(
        node, "image",
        Sprintf(R"("definition":{"role":"constant"},"value":{"resourceId":%q})", id));
  };
  // Four unconnected nodes. The two constants are the ones that refer to the images, which makes
  // the pack use both resources.
  const std::string flow = workflow::graphtest::Flow(workflow::graphtest::Graph(
      {workflow::graphtest::Node("t", "text", R"("value":{"text":"常量"})"),
       workflow::graphtest::Node("in", "image"), constant("c1", png_id), constant("c2", gif_id)},
      {}));
  // The ids are digests, so their order is worked out instead of written down. Only the manifest's
  // list follows it; the archive holds the GIF first in either case.
  const bool png_first = png_id < gif_id;
  const std::string archive =
      container({{"resources/" + gif_id, gif},
                 {"resources/" + png_id, png},
                 {"pack.json", manifest("media", png_first ? std::vector{png_record, gif_record}
                                                           : std::vector{gif_record, png_record})},
                 {"flows/make.flow.json", flow}});
  Result<Pack> got = upload("media.qvpack", archive);
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  const std::string owner = files_ + "/resources/" + crypto::Sha256Hex("media");
  for (const auto& [id, data, json] :
       {std::tuple{png_id, png, png_record}, std::tuple{gif_id, gif, gif_record}}) {
    std::ifstream content(owner + "/" + id + "/content", std::ios::binary);
    // Compared inside EXPECT_TRUE so that a mismatch prints the id and not 200 KiB of binary data.
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(content), {}) == data) << id;
    std::ifstream meta(owner + "/" + id + "/metadata.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(meta), {}), json);
    // Reads the same resource through the service, to show that the files on disk are also found
    // by their pack and id.
    Result<archive::ResourceFile> stored = service_->ViewResource(ctx_, "media", id);
    PLUVO_ASSERT_OK(stored);
    EXPECT_EQ(stored->resource.size, static_cast<int64_t>(data.size()));
  }
  // The same archive again is the pack already stored, compared by its content.
  Result<Pack> again = upload("media.qvpack", archive);
  PLUVO_ASSERT_OK(again);
  // The same origin means that the first stored archive is still the one in use. The second upload
  // staged its resources too, and these must be gone as well.
  EXPECT_EQ(again->origin, got->origin);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Entries, categories, the description and the id have bounds, refused on every way in with
// the bound in the message (an id too long for a file name was a failure to store it).
TEST_P(PackInstallTest, PacksBeyondTheirBoundsAreRefused) {
  std::vector<archive::ZipMember> many = {{"pack.json", ManifestJSON("many")}};
  // The loop runs up to and including the limit, which gives one entry too many: 5001 for a limit
  // of 5000.
  for (size_t i = 0; i <= archive::kMaxPackEntries; ++i) {
    many.push_back({Sprintf("prompts/p%d.md", i), Sprintf("---\nid: p%d\nname: P\n---\nb\n", i)});
  }
  std::string categories;
  // Again one more than allowed. The comma goes before each record except the first, which keeps
  // the list valid JSON, so that the count is the only thing wrong.
  for (size_t i = 0; i <= archive::kMaxPackCategories; ++i) {
    categories += Sprintf(R"(%s{"id":"c%d","label":"C"})", i == 0 ? "" : ",", i);
  }
  const struct {
    std::string name;
    std::vector<archive::ZipMember> members;
    std::string message;
  } cases[] = {
      {"entries", many, "a pack holds at most 5000 entries"},
      {"categories",
       {{"pack.json", ManifestJSON("cats", R"(,"categories":[)" + categories + "]")}},
       "a pack holds at most 500 categories"},
      {"description",
       {{"pack.json",
         ManifestJSON("desc", R"(,"description":")" + std::string(16 * 1024 + 1, 'd') + "\"")}},
       "pack description is longer than 16384 bytes"},
      {"id",
       {{"pack.json", ManifestJSON(std::string(300, 'x'))}},
       "pack id is longer than 128 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built without the writer's checks, which could otherwise refuse these packs before the
    // reader sees them.
    const std::string data = RawPack(c.members);
    Result<Pack> uploaded = service_->InstallData(ctx_, "x.qvpack", data);
    ASSERT_FALSE(uploaded.ok());
    EXPECT_TRUE(Is(uploaded.error(), ErrInvalidPack()));
    // Looks for the text anywhere in the message, because the words in front of it depend on the
    // way in.
    EXPECT_NE(uploaded.error().Message().find(c.message), std::string::npos)
        << uploaded.error().Message();
    const std::string path = dir_.path() + "/" + c.name + ".qvpack";
    std::ofstream(path, std::ios::binary) << data;
    Result<Pack> by_path = service_->InstallPath(ctx_, path);
    ASSERT_FALSE(by_path.ok());
    EXPECT_NE(by_path.error().Message().find(c.message), std::string::npos)
        << by_path.error().Message();
  }
  EXPECT_TRUE(StoredFiles().empty());
  // The bound on the id also holds for packs created here without an archive.
  Result<Pack> created = service_->CreatePack(ctx_, Pack{.id = std::string(300, 'x'), .name = "N"});
  ASSERT_FALSE(created.ok());
  EXPECT_TRUE(Is(created.error(), ErrInvalidPack())) << created.error().Message();
}

// Ids and versions that sanitise to the same text still get files of their own.
TEST_P(PackInstallTest, PacksWhoseNamesSanitiseAlikeKeepTheirOwnFiles) {
  // The first three ids differ only in a character that a file name may replace. The last pair
  // joins to a-b-1, just as a-b with version 1 does.
  const std::vector<std::pair<std::string, std::string>> packs = {
      {"a.b", "1"}, {"a-b", "1"}, {"a_b", "1"}, {"a", "b-1"}};
  std::set<std::string> origins;
  for (const auto& [id, version] : packs) {
    Result<Pack> got = service_->InstallData(
        ctx_, "p.qvpack", ArchiveOf({.id = id, .version = version, .prompts = {"x"}}));
    PLUVO_ASSERT_OK(got);
    // A set drops repeats, so a size equal to the number of packs proves that no two share a file.
    origins.insert(got->origin);
  }
  EXPECT_EQ(origins.size(), packs.size());
  EXPECT_EQ(StoredFiles().size(), packs.size());
  for (const auto& [id, version] : packs) {
    // Distinct names alone would not show an overwritten file, so each one is read back and has to
    // hold its own pack.
    Result<archive::Bundle> bundle =
        internal::ParsePackFile(ctx_, repo_->GetPack(id).value().origin);
    PLUVO_ASSERT_OK(bundle);
    EXPECT_EQ(bundle->manifest.id, id);
  }
}

// Uninstalling takes the stored archive and the resource files with the pack; a path
// install's own file is the user's and stays.
TEST_P(PackInstallTest, UninstallRemovesThePacksStoredFiles) {
  archive::Bundle bundle = testing::BundleOf({.id = "media", .prompts = {"a"}});
  // The length, 13, is the 8-byte signature plus the 5 characters of "-data".
  Result<archive::ResourceFile> png =
      archive::NewResource("a.png", "image", std::string("\x89PNG\r\n\x1A\n-data", 13));
  PLUVO_ASSERT_OK(png);
  // The manifest gets the description and the bundle the content; a resource present on one side
  // only would not be a consistent pack.
  bundle.manifest.resources.push_back(png->resource);
  bundle.resources.push_back(*png);
  Result<std::string> data = internal::EncodeBundle(bundle);
  PLUVO_ASSERT_OK(data);
  PLUVO_ASSERT_OK(service_->InstallData(ctx_, "media.qvpack", *data));
  const std::string resources = files_ + "/resources/" + crypto::Sha256Hex("media");
  // Checked before the uninstall, so that finding nothing afterwards means it was removed and not
  // that it never existed.
  ASSERT_TRUE(fs::exists(resources));
  ASSERT_EQ(StoredFiles().size(), 1u);
  PLUVO_ASSERT_OK(service_->Uninstall(ctx_, "media"));
  EXPECT_TRUE(StoredFiles().empty());
  EXPECT_FALSE(fs::exists(resources));

  const std::string mine = dir_.path() + "/mine.qvpack";
  std::ofstream(mine, std::ios::binary) << ArchiveOf({.id = "mine", .prompts = {"a"}});
  // The origin of this pack is the path itself and no copy was stored, so uninstalling must not
  // delete that file.
  PLUVO_ASSERT_OK(service_->InstallPath(ctx_, mine));
  PLUVO_ASSERT_OK(service_->Uninstall(ctx_, "mine"));
  EXPECT_TRUE(fs::exists(mine));
}

// The start-up sweep removes what a killed import left (archives and resource directories
// of no pack, staging files and directories) and keeps what packs use or what is newer than
// the cutoff.
TEST_P(PackInstallTest, TheSweepRemovesPackDebris) {
  Result<Pack> kept =
      service_->InstallData(ctx_, "kept.qvpack", ArchiveOf({.id = "kept", .prompts = {"a"}}));
  PLUVO_ASSERT_OK(kept);
  const std::string owned = files_ + "/resources/" + crypto::Sha256Hex("kept");
  // Belongs to a pack that is stored, so it has to survive even a sweep whose cutoff it is older
  // than.
  fs::create_directories(owned + "/" + std::string(64, 'a'));
  // Staging left inside a kept pack's directory: the sweep has to look in there and remove this
  // alone.
  fs::create_directories(owned + "/.upload-1234");
  const std::string orphan_dir = files_ + "/resources/" + crypto::Sha256Hex("gone");
  fs::create_directories(orphan_dir + "/" + std::string(64, 'b'));
  // Has the look of a stored archive, but no pack names it as its origin.
  std::ofstream(files_ + "/gone-1-0123456789abcdef.qvpack") << "x";
  std::ofstream(files_ + "/.upload-abcdef") << "x";
  fs::create_directories(files_ + "/.upload-dir");

  // With the cutoff at the epoch everything counts as newer, so a sweep at this point must leave
  // even the debris alone.
  PLUVO_ASSERT_OK(service_->SweepPackDebris(ctx_, Time::FromUnixNano(0)));
  EXPECT_TRUE(fs::exists(files_ + "/.upload-abcdef")) << "newer than the cutoff";

  // A cutoff a few seconds ahead makes the files just written old enough to be removed, without
  // the test having to wait.
  Result<int> removed = service_->SweepPackDebris(ctx_, Time::Now().Add(std::chrono::seconds(5)));
  PLUVO_ASSERT_OK(removed);
  // The five are the unowned archive, the orphaned resource directory, the staging file, the
  // staging directory, and the one inside the kept pack's directory. A removed directory counts
  // once, whatever it holds.
  EXPECT_EQ(*removed, 5);
  EXPECT_EQ(StoredFiles(), std::vector<std::string>{fs::path(kept->origin).filename().string()});
  EXPECT_TRUE(fs::exists(owned + "/" + std::string(64, 'a')));
  EXPECT_FALSE(fs::exists(owned + "/.upload-1234"));
  EXPECT_FALSE(fs::exists(orphan_dir));
  EXPECT_FALSE(fs::exists(files_ + "/.upload-abcdef"));
  EXPECT_FALSE(fs::exists(files_ + "/.upload-dir"));
}

// Each test runs once per engine; those that need only SQLite skip themselves on the other.
INSTANTIATE_TEST_SUITE_P(Engines, PackInstallTest,
                         ::testing::Values(testing::TestEngine::kSQLite,
                                           testing::TestEngine::kPostgres),
                         testing::EngineName);

}  // namespace
}  // namespace pluvo::service::promptpacks
