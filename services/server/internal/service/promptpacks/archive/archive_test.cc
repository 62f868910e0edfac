// The archive reader over ZIP files written here with the archive library: the entry
// checks, the size limits counted on the bytes read, and the files of a pack.
#include "services/server/internal/service/promptpacks/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"

namespace pluvo::service::promptpacks::archive {
namespace {

// One member of a ZIP to be written. For a link, data holds the target; for a directory it is not
// used. The type comes last with a default, so a bare {name, data} pair makes a regular file.
struct Item {
  std::string name;
  std::string data;
  enum Type { kFile, kDir, kLink } type = kFile;
};

// Write callback of the archive library: out is the string that Zip passes as client data. The
// library takes the returned count as the bytes consumed, so returning n tells it that nothing is
// left to retry.
la_ssize_t Append(struct archive*, void* out, const void* buffer, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), n);
  return static_cast<la_ssize_t>(n);
}

// Builds the ZIP in memory, members in the order given. Names go in as they stand, which lets a
// case hold "../x", a backslash or the same name twice. A failed step marks the test as failed but
// does not stop it, so the string is returned either way.
std::string Zip(const std::vector<Item>& items) {
  std::string out;
  struct archive* a = archive_write_new();
  EXPECT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
  // Without this the library pads the last block with zeros to its full block size; with 1 the
  // string ends where the ZIP does.
  EXPECT_EQ(archive_write_set_bytes_in_last_block(a, 1), ARCHIVE_OK);
  EXPECT_EQ(archive_write_open(a, &out, nullptr, Append, nullptr), ARCHIVE_OK);
  for (const Item& item : items) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.name.c_str());
    if (item.type == Item::kDir) {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
    } else if (item.type == Item::kLink) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, item.data.c_str());
      archive_entry_set_perm(e, 0777);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      // The size has to be set before the header is written, because the writer takes no more data
      // for a member than its header announced.
      archive_entry_set_size(e, static_cast<la_int64_t>(item.data.size()));
    }
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << item.name;
    // Only regular files with content have a data step: a link's target already went out with its
    // entry.
    if (item.type == Item::kFile && !item.data.empty()) {
      EXPECT_EQ(archive_write_data(a, item.data.data(), item.data.size()),
                static_cast<la_ssize_t>(item.data.size()));
    }
    archive_entry_free(e);
  }
  // Closing writes the central directory, so out is not a readable ZIP until this returns.
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
  return out;
}

// Rewrites the uncompressed size that the central directory records for name.
std::string ClaimSize(std::string zip, const std::string& name, uint32_t size) {
  // Walks the central directory by record signature. In a record the uncompressed size is at
  // offset 24, the name length at 28 and the name at 46. Only the directory's copy is rewritten;
  // the member's data and local header stay as they were.
  for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos;
       at = zip.find("PK\x01\x02", at + 4)) {
    // Two bytes, low one first. The casts keep a byte of 0x80 or more from being sign-extended
    // into a wrong length.
    const size_t len = static_cast<uint8_t>(zip[at + 28]) | static_cast<uint8_t>(zip[at + 29]) << 8;
    // The whole recorded name has to match, so "junk" would not select the record of "junk.bin".
    if (zip.compare(at + 46, len, name) != 0) continue;
    // Stored low byte first: a size of 10 becomes 0A 00 00 00.
    for (int i = 0; i < 4; ++i) zip[at + 24 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    return zip;
  }
  // A misspelt name fails the test here, rather than letting an unaltered archive pass for an
  // altered one.
  ADD_FAILURE() << name << " not in the directory";
  return zip;
}

// 50 bytes long, a size that the sum limit test counts on. The id becomes the first element of
// every entry id the tests expect.
const std::string kManifest = R"({"id":"acme.pack","name":"Acme","version":"1.0.0"})";

// Puts a valid manifest in front, so that a refusal comes from the items of the case and not from
// a pack without pack.json.
std::vector<Item> WithManifest(std::vector<Item> items) {
  items.insert(items.begin(), Item{"pack.json", kManifest});
  return items;
}

// The eight signature bytes of a PNG and six more, 14 in all. That is enough to be accepted as an
// image resource, though no picture follows.
const std::string kPNG = std::string("\x89PNG\r\n\x1A\n", 8) + "pixels";

TEST(PackArchiveTest, RefusedArchives) {
  // One byte over the limit of a single entry. Two cases share it: one states its true size, the
  // other has the directory claim 10 bytes, so there only a count of the bytes really read can
  // lead to the refusal.
  const std::string big(kMaxEntryBytes + 1, '\0');
  struct Case {
    std::string name;
    std::string zip;
    std::string suffix;
  };
  // The names cover each way a path can be refused: parent, dot and empty elements, a leading
  // slash, a backslash and a repeat. They share one message with links, so the case name is what
  // tells a failure apart.
  const std::vector<Case> cases = {
      {"parent element", Zip(WithManifest({{"../x", "x"}})), "unsafe or duplicate archive entry"},
      {"inner parent element", Zip(WithManifest({{"prompts/../../x", "x"}})),
       "unsafe or duplicate archive entry"},
      {"absolute", Zip(WithManifest({{"/etc/x", "x"}})), "unsafe or duplicate archive entry"},
      {"backslash", Zip(WithManifest({{"prompts\\a.md", "x"}})),
       "unsafe or duplicate archive entry"},
      {"empty element", Zip(WithManifest({{"prompts//a.md", "x"}})),
       "unsafe or duplicate archive entry"},
      {"dot element", Zip(WithManifest({{"./pack.txt", "x"}})),
       "unsafe or duplicate archive entry"},
      {"same name twice", Zip(WithManifest({{"notes.txt", "a"}, {"notes.txt", "b"}})),
       "unsafe or duplicate archive entry"},
      {"link", Zip(WithManifest({{"prompts/a.md", "/etc/passwd", Item::kLink}})),
       "unsafe or duplicate archive entry"},
      {"entry of 64 MiB and one byte", Zip(WithManifest({{"junk.bin", big}})),
       "oversized archive entry"},
      {"entry claiming fewer bytes than it holds",
       ClaimSize(Zip(WithManifest({{"junk.bin", big}})), "junk.bin", 10),
       "oversized archive entry"},
      {"not a zip", "PK but nothing else", ""},
  };
  for (const Case& c : cases) {
    auto got = ParseZip(Context(), c.zip);
    ASSERT_FALSE(got.ok()) << c.name;
    const std::string& message = got.error().Message();
    EXPECT_TRUE(Is(got.error(), ErrInvalidPack())) << c.name << ": " << message;
    EXPECT_TRUE(message.starts_with("invalid prompt pack: ")) << c.name << ": " << message;
    // The suffix of "not a zip" is empty and matches any message, so that case checks just the
    // error kind and the prefix.
    EXPECT_TRUE(message.ends_with(c.suffix)) << c.name << ": " << message;
  }
}

// Members under junk/ are no part of a pack, yet their bytes count towards the sum.
TEST(PackArchiveTest, TheSumOfEntriesIsLimited) {
  // Each entry is within its own limit; together they pass 272 MiB.
  std::vector<Item> items;
  const std::string chunk(kMaxEntryBytes, '\0');
  for (int i = 0; i < 4; ++i) items.push_back({"junk/" + std::to_string(i), chunk});
  // Fills the sum up exactly: 272 MiB less four entries of 64 MiB leaves 16 MiB.
  items.push_back({"junk/last", std::string(kMaxArchiveBytes - 4 * kMaxEntryBytes, '\0')});
  auto at_limit = ParseZip(Context(), Zip(WithManifest(items)));
  // pack.json itself takes the sum past the limit by its own size.
  ASSERT_FALSE(at_limit.ok());
  EXPECT_EQ(at_limit.error().Message(), "invalid prompt pack: oversized archive");

  // Giving back the 50 bytes of the manifest brings the sum to exactly the limit, which is
  // accepted. The limit is therefore inclusive, and so is that of the four entries of 64 MiB.
  items.back().data.resize(items.back().data.size() - kManifest.size());
  PLUVO_EXPECT_OK(ParseZip(Context(), Zip(WithManifest(items))));
}

TEST(PackArchiveTest, APackReadsIntoASortedBundle) {
  // The members are out of order and mix CRLF with LF. Those in a subdirectory of prompts/, with
  // another extension or in an unknown directory yield no entry and no error. The two files under
  // instructions/ are tolerated, whereas a .md file directly in it is refused, as
  // RefusedPackContents shows.
  const std::string zip = Zip(WithManifest({
      {"prompts/", "", Item::kDir},
      {"prompts/zeta.md", "---\r\nname: Zeta\r\ncategory: '  Art '\r\n---\r\nDraw.\r\n"},
      {"prompts/alpha.md", "---\nid: first\nname: Alpha\ntype: scene\n----\nbody"},
      {"prompts/sub/ignored.md", "not read"},
      {"prompts/notes.txt", "not read"},
      {"skills/anything.skill.md",
       "---\nname: 写作-writer\ntitle: ' Writer '\ndescription: Writes.\nhidden: true\n"
       "document_category: script\nhint:\n  ' tone ': calm\n  n: 3\n  gone: null\n---\n\nSkill "
       "body\n"},
      {"flows/plan.flow.json", "{\"description\": \"Plans\"}\r\n"},
      {"instructions/readme.txt", "fine"},
      {"instructions/deep/inner.md", "fine too"},
      {"other/x.md", "ignored"},
  }));
  auto got = ParseZip(Context(), zip);
  PLUVO_ASSERT_OK(got);
  std::vector<std::string> ids;
  for (const Entry& e : got->entries) ids.push_back(e.id);
  // An id is pack, kind and slug. The slug of alpha.md is the id in its front matter, "first";
  // zeta.md has none and takes its file name; the skill takes its name field, not "anything". The
  // order is by id, not by position in the archive, and the indexes below rely on it.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"acme.pack/flow/plan", "acme.pack/prompt/first",
                                      "acme.pack/prompt/zeta", "acme.pack/skill/写作-writer"}));
  const Entry& flow = got->entries[0];
  EXPECT_EQ(flow.name, "plan");
  EXPECT_EQ(flow.description, "Plans");
  // Only the line ending changes: CRLF becomes LF and the JSON text stays as written.
  EXPECT_EQ(flow.body, "{\"description\": \"Plans\"}\n");
  const Entry& first = got->entries[1];
  EXPECT_EQ(first.name, "Alpha");
  // With the marker taken off "----", one "-" is left at the start of the body. The source ends
  // without a line break and the body gains one.
  EXPECT_EQ(first.body, "-\nbody\n");  // the closing marker is the first LF and "---"
  // A prompt that states no category gets "extra". Its id and name are fields of the entry and do
  // not appear in the metadata.
  EXPECT_EQ(first.metadata.dump(), R"({"category":"extra","type":"scene"})");
  const Entry& zeta = got->entries[2];
  EXPECT_EQ(zeta.body, "Draw.\n");
  // The raw text keeps the front matter, with '  Art ' untouched, and only has its line endings
  // normalized. The metadata holds the cleaned value, trimmed and in lower case.
  EXPECT_EQ(zeta.raw, "---\nname: Zeta\ncategory: '  Art '\n---\nDraw.\n");
  EXPECT_EQ(zeta.metadata["category"], "art");
  const Entry& skill = got->entries[3];
  EXPECT_EQ(skill.title, "Writer");
  // The blank line between the closing marker and the text is dropped.
  EXPECT_EQ(skill.body, "Skill body\n");
  // Hint keys and values are trimmed and turned into strings: ' tone ' becomes "tone" and 3
  // becomes "3", while the null "gone" is left out. The top-level document_category moves into the
  // hint, and template_id is present even when the file has none.
  EXPECT_EQ(skill.metadata.dump(),
            R"({"hidden":true,"hint":{"document_category":"script","n":"3","tone":"calm"},)"
            R"("template_id":""})");
  EXPECT_TRUE(got->resources.empty());
}

// A manifest with a single image resource. Its id is the SHA-256 of data, whereas size is written
// as passed and not taken from data.
std::string ManifestWithResource(const std::string& data, int64_t size) {
  return R"({"id":"acme","name":"Acme","version":"1","resources":[{"id":")" +
         crypto::Sha256Hex(data) + R"(","name":"a.png","kind":"image","mimeType":"image/png",)" +
         R"("size":)" + std::to_string(size) + "}]}";
}

// Here the archives are well formed and it is the contents that break a rule.
TEST(PackArchiveTest, RefusedPackContents) {
  const std::string id = crypto::Sha256Hex(kPNG);
  struct Case {
    std::string name;
    std::vector<Item> items;
    std::string message;
  };
  // Some rows turn on one character. In "---\n---\nbody" the opening marker uses up the line break
  // that the closing one needs before it, so no closing marker is found. "a.b.md" loses only
  // ".md", and the slug "a.b" has a dot. The pack id "-x" is present but malformed, and is
  // reported as required.
  const std::vector<Case> cases = {
      {"no manifest", {{"prompts/a.md", "x"}}, "invalid prompt pack: reading pack.json: "},
      {"bad pack id",
       {{"pack.json", R"({"id":"-x","name":"A","version":"1"})"}},
       "invalid prompt pack: pack id is required"},
      {"empty front matter block", WithManifest({{"prompts/a.md", "---\n---\nbody"}}),
       "decoding prompts/a.md: invalid prompt pack: frontmatter closing marker is required"},
      {"no front matter", WithManifest({{"prompts/a.md", "body"}}),
       "decoding prompts/a.md: invalid prompt pack: frontmatter block is required"},
      {"instructions", WithManifest({{"instructions/rules.md", "x"}}),
       "invalid prompt pack: prompt packs cannot contain instructions; use instruction settings "
       "instead"},
      {"prompt slug from a dotted file name",
       WithManifest({{"prompts/a.b.md", "---\nname: A\n---\nx"}}),
       "invalid prompt pack: prompt id \"a.b\" is invalid"},
      {"category of 65 characters",
       WithManifest(
           {{"prompts/a.md", "---\nname: A\ncategory: " + std::string(65, 'c') + "\n---\nx"}}),
       "invalid prompt pack: prompt \"a\" category is invalid"},
      {"resource with a byte more than declared",
       {{"pack.json", ManifestWithResource(kPNG, static_cast<int64_t>(kPNG.size()))},
        {"resources/" + id, kPNG + "!"}},
       "invalid prompt pack: resource \"a.png\" content/metadata mismatch"},
      {"undeclared resource file",
       {{"pack.json", ManifestWithResource(kPNG, static_cast<int64_t>(kPNG.size()))},
        {"resources/" + id, kPNG},
        {"resources/extra", kPNG}},
       "invalid prompt pack: undeclared or invalid resource file"},
  };
  for (const Case& c : cases) {
    auto got = ParseZip(Context(), Zip(c.items));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(Is(got.error(), ErrInvalidPack())) << c.name;
    // Compared as a prefix, because the message for an absent pack.json goes on with a reason
    // after the expected text.
    EXPECT_TRUE(got.error().Message().starts_with(c.message))
        << c.name << ": " << got.error().Message();
  }

  // The counterpart to the refusals: with the same manifest and the exact 14 bytes under the
  // declared id, the pack passes.
  auto with_resource = ParseZip(
      Context(),
      Zip({{"pack.json", ManifestWithResource(kPNG, kPNG.size())}, {"resources/" + id, kPNG}}));
  PLUVO_ASSERT_OK(with_resource);
  ASSERT_EQ(with_resource->resources.size(), 1u);
  EXPECT_EQ(with_resource->resources[0].data, kPNG);
}

// Resources streamed to a staging directory are measured as they pass: every answer is the
// one the reader gives for the archive in memory, and a resource that passes is in its
// staged file, whole, and nowhere in memory.
TEST(PackArchiveTest, StagedResourcesAnswerAsResourcesReadInMemory) {
  const std::string id = crypto::Sha256Hex(kPNG);
  // Content with a digest other than that of kPNG, for a false declaration and for a file the
  // manifest does not list.
  const std::string gif = "GIF89a" + std::string(600, 'g');
  // Unlike ManifestWithResource it takes digest, size and kind apart, so that a case can make one
  // of them false and leave the others true. The MIME type stays image/png throughout.
  auto manifest = [&](const std::string& rid, int64_t size, const std::string& kind) {
    return R"({"id":"acme","name":"Acme","version":"1","resources":[{"id":")" + rid +
           R"(","name":"a.png","kind":")" + kind + R"(","mimeType":"image/png","size":)" +
           std::to_string(size) + "}]}";
  };
  const int64_t size = static_cast<int64_t>(kPNG.size());
  struct Case {
    std::string name;
    std::vector<Item> items;
    std::string message;  // empty when the archive passes
  };
  // Wherever a case has files under resources/, pack.json comes after them, so the answers cannot
  // depend on meeting the manifest first. With a declared size of 3, four bytes are read, half of
  // the PNG signature; the complaint is then about the kind and not about the size.
  const std::vector<Case> cases = {
      {"declared as it is",
       {{"resources/" + id, kPNG}, {"pack.json", manifest(id, size, "image")}},
       ""},
      {"a byte more than declared",
       {{"resources/" + id, kPNG + "!"}, {"pack.json", manifest(id, size, "image")}},
       "invalid prompt pack: resource \"a.png\" content/metadata mismatch"},
      {"a byte fewer than declared",
       {{"resources/" + id, kPNG.substr(0, kPNG.size() - 1)},
        {"pack.json", manifest(id, size, "image")}},
       "invalid prompt pack: resource \"a.png\" content/metadata mismatch"},
      {"declared digest of other content",
       {{"resources/" + crypto::Sha256Hex(gif), kPNG},
        {"pack.json", manifest(crypto::Sha256Hex(gif), size, "image")}},
       "invalid prompt pack: resource \"a.png\" content/metadata mismatch"},
      // Read no further than the declared size and a byte, the signature is cut short.
      {"declared far smaller than it is",
       {{"resources/" + id, kPNG}, {"pack.json", manifest(id, 3, "image")}},
       "invalid prompt pack: 文件内容不符合 image 素材类型"},
      {"declared as another kind",
       {{"resources/" + id, kPNG}, {"pack.json", manifest(id, size, "audio")}},
       "invalid prompt pack: 文件内容不符合 audio 素材类型"},
      {"missing",
       {{"pack.json", manifest(id, size, "image")}},
       "invalid prompt pack: missing resource " + id},
      {"undeclared file",
       {{"resources/" + id, kPNG},
        {"resources/" + crypto::Sha256Hex(gif), gif},
        {"pack.json", manifest(id, size, "image")}},
       "invalid prompt pack: undeclared or invalid resource file"},
      {"nested below resources",
       {{"resources/" + id, kPNG},
        {"resources/sub/" + id, kPNG},
        {"pack.json", manifest(id, size, "image")}},
       "invalid prompt pack: undeclared or invalid resource file"},
      {"an unsafe member after it",
       {{"resources/" + id, kPNG}, {"pack.json", manifest(id, size, "image")}, {"../x", "x"}},
       "invalid prompt pack: unsafe or duplicate archive entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zip = Zip(c.items);
    sqldb::testing::TempDir dir;
    // A directory of its own beside pack.zip, so the path check further down can tell a staged
    // file from the source archive.
    const std::string staging = dir.path() + "/staging";
    std::filesystem::create_directory(staging);
    // The temporary stream is closed at the end of this statement, so the whole file is written
    // before it is opened for reading.
    std::ofstream(dir.path() + "/pack.zip", std::ios::binary) << zip;
    const int fd = ::open((dir.path() + "/pack.zip").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto staged = ParseZipFile(Context(), fd, staging);
    ::close(fd);
    auto in_memory = ParseZip(Context(), zip);
    if (!c.message.empty()) {
      ASSERT_FALSE(in_memory.ok());
      EXPECT_TRUE(in_memory.error().Message().starts_with(c.message))
          << in_memory.error().Message();
      ASSERT_FALSE(staged.ok());
      EXPECT_TRUE(Is(staged.error(), ErrInvalidPack()));
      // The full messages must agree; the expected text of the case is only their start.
      EXPECT_EQ(staged.error().Message(), in_memory.error().Message());
      continue;
    }
    PLUVO_ASSERT_OK(in_memory);
    PLUVO_ASSERT_OK(staged);
    // Only the case with an empty message gets this far, and it has one resource.
    ASSERT_EQ(staged->resources.size(), 1u);
    const ResourceFile& file = staged->resources[0];
    EXPECT_EQ(file.resource, in_memory->resources[0].resource);
    EXPECT_TRUE(file.data.empty());
    ASSERT_TRUE(file.measured.has_value());
    EXPECT_EQ(file.measured->sha256, id);
    EXPECT_EQ(file.measured->size, size);
    // The slash matters: without it a sibling such as "staging2" would match too.
    ASSERT_TRUE(file.staged_path.starts_with(staging + "/")) << file.staged_path;
    std::ifstream in(file.staged_path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kPNG);
    // The data is empty here, so the check has to work from the measured digest and size.
    PLUVO_EXPECT_OK(ValidateResource(file));
    // A declaration that the content does not bear out is refused from the measurements.
    ResourceFile lied = file;
    lied.resource.id = crypto::Sha256Hex(gif);
    EXPECT_FALSE(ValidateResource(lied).ok());
  }
}

// One directory grows from step to step, and each parse sees all that was written before it. The
// link comes last of the additions because from then on the directory is refused.
TEST(PackArchiveTest, ADirectoryReadsLikeAnArchive) {
  sqldb::testing::TempDir dir;
  // Creates the directories above the file as needed; the stream closes on return, so the next
  // parse sees the full content.
  auto write = [&](const std::string& path, const std::string& data) {
    std::filesystem::create_directories(
        std::filesystem::path(dir.path() + "/" + path).parent_path());
    std::ofstream(dir.path() + "/" + path, std::ios::binary) << data;
  };
  write("pack.json", kManifest);
  // Spaces around the path are trimmed. A manifest alone makes a valid pack with no entries.
  auto bare = ParseDir(Context(), "  " + dir.path() + " ");
  PLUVO_ASSERT_OK(bare);
  EXPECT_TRUE(bare->entries.empty());
  EXPECT_TRUE(bare->resources.empty());
  EXPECT_EQ(bare->manifest.id, "acme.pack");

  write("prompts/hello.md", "---\nname: Hello\n---\nHi");
  auto with_prompt = ParseDir(Context(), dir.path());
  PLUVO_ASSERT_OK(with_prompt);
  ASSERT_EQ(with_prompt->entries.size(), 1u);
  EXPECT_EQ(with_prompt->entries[0].id, "acme.pack/prompt/hello");

  // A link in resources/ is no resource file, declared or not.
  std::filesystem::create_directories(dir.path() + "/resources");
  // The target exists and can be read, so the refusal is not that of a dangling link.
  std::filesystem::create_symlink(dir.path() + "/pack.json", dir.path() + "/resources/link");
  auto with_link = ParseDir(Context(), dir.path());
  ASSERT_FALSE(with_link.ok());
  EXPECT_EQ(with_link.error().Message(),
            "invalid prompt pack: undeclared or invalid resource file");

  // Trimming leaves an empty path, which is reported as an absent one.
  auto blank = ParseDir(Context(), "  ");
  ASSERT_FALSE(blank.ok());
  EXPECT_TRUE(Is(blank.error(), ErrInvalidPack()));
  EXPECT_EQ(blank.error().Message(), "invalid prompt pack: pack directory is required");
}

TEST(PackArchiveTest, IdentifierRules) {
  EXPECT_TRUE(ValidResourceID(std::string(64, 'a')));
  // The length is right at 64, so only the capital letter can make this fail: ids are digests in
  // lower-case hex.
  EXPECT_FALSE(ValidResourceID(std::string(63, 'a') + "A"));
  // Spaces at the ends are tolerated and capitals are allowed. Dots, hyphens and underscores may
  // stand inside an id, but the refused list shows that none of them may begin it, nor a dot end
  // it.
  for (const char* ok : {"abc", "a.b-c_d", " x1 ", "Ab9"}) EXPECT_TRUE(ValidPackID(ok)) << ok;
  for (const char* bad : {"", ".", "..", "-a", ".a", "_a", "a.", "a/b"}) {
    EXPECT_FALSE(ValidPackID(bad)) << bad;
  }
  // Skill names accept letters beyond ASCII but are stricter on punctuation: "a.b" is refused
  // here, while a pack id may contain a dot.
  for (const char* ok : {"writer", "写作", "a_b-1"}) EXPECT_TRUE(IsSafeSkillName(ok)) << ok;
  for (const char* bad : {"", "-a", "_a", "a b", "a/b", "a.b"}) {
    EXPECT_FALSE(IsSafeSkillName(bad)) << bad;
  }
}

}  // namespace
}  // namespace pluvo::service::promptpacks::archive
