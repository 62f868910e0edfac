/*
 * Runs the attachment store against real files in a temporary workspace and checks three things:
 * what it returns, what it leaves on disk and the exact text of its errors. The fixture's store
 * accepts the single session "s1" and the single project "p1"; tests that need a catalog or web
 * mode build a second store over the same directory. Save turns a string into a stream and uploads
 * it, and the tests then read back through Get, Resolve or the file system. Uploads made with
 * operation ID "x" are addressed afterwards as "attachment-x", in calls and in paths alike.
 */
#include "services/server/internal/service/agentapp/attachments/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/domain/account.h"

namespace pluvo::service::agentapp::attachments {
namespace {

namespace fs = std::filesystem;

// Hands out a string in pieces of the size the reader asks for. Once pos_ reaches the end, Read
// returns 0 on each further call, which is the end of the data and not an error.
class StringStream : public AttachmentStream {
 public:
  explicit StringStream(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    // pos_ never passes data_.size(), because n is capped by what is left, so this unsigned
    // subtraction cannot wrap round.
    const size_t n = std::min(size, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// size bytes of "a", made while they are read.
class RepeatStream : public AttachmentStream {
 public:
  explicit RepeatStream(int64_t size) : left_(size) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    // The minimum is taken as int64_t because left_ is signed and may be larger than one buffer.
    // The result fits size_t, being no larger than size.
    const size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(size)));
    std::fill_n(buffer, n, 'a');
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_;
};

// Resolves "p1" to the given directory and answers other IDs with an error, whose text
// RefusesBadUploads expects to find inside the store's own message.
class Projects : public AgentAttachmentProjectStore {
 public:
  explicit Projects(std::string dir) : dir_(std::move(dir)) {}
  Result<std::string> ProjectDir(const Context&, std::string_view project_id) const override {
    if (project_id != "p1")
      return Errorf("project %s is not registered with projectDir", project_id);
    return dir_;
  }

 private:
  std::string dir_;
};

// Eight bytes of PNG signature and 24 zero bytes, 32 in all. That is enough for the type to be
// recognized from the content, and 32 is the size the metadata check expects.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');

class AttachmentStoreTest : public ::testing::Test {
 protected:
  // Static because the constructor calls it while store_ is still being built. It takes the
  // workspace as an argument, so a test can change a few options and open a second store over the
  // same files.
  static AgentAttachmentStoreOptions Options(const testsupport::TempDir& workspace) {
    AgentAttachmentStoreOptions options;
    options.workspace_dir = workspace.path();
    // The project argument is ignored, so "s1" is accepted for "p1" and for the empty project ID
    // of the global scope.
    options.sessions = [](const Context&, std::string_view, std::string_view session) -> Error {
      if (session == "s1") return Error();
      return Errorf("agent session not found");
    };
    options.projects = std::make_shared<Projects>(workspace.Join("projects/p1"));
    return options;
  }

  AttachmentStoreTest() : store_(Options(workspace_)) {}

  // Uploads in session "s1" under operation ID id. The stream lives until SaveStream returns, so
  // the store must have read it to the end by then. Tests that need another session or a generated
  // stream call SaveStream themselves.
  Result<agentcontracts::AgentAttachment> Save(std::string project, std::string id,
                                               std::string name, std::string type,
                                               std::string bytes) {
    StringStream in(std::move(bytes));
    return store_.SaveStream(Context::Background(), project, "s1", id, name, type, in);
  }

  // The layout is spelled out here and not asked of the store, so a change of the directory names
  // on disk makes the tests fail.
  std::string AttachmentsDir() const {
    return workspace_.Join("projects/p1/.quorvel-pluvo/agent-sessions/s1/attachments");
  }

  // Must stay above store_: members are built in the order of declaration, and store_ is built
  // from the path of workspace_.
  testsupport::TempDir workspace_;
  AgentAttachmentStore store_;
};

// Permission bits of the path itself. lstat is used so that a link in place of the file would
// report its own mode and not that of its target. On failure st stays zero, so the caller sees
// mode 0 next to the failed expectation.
int Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(AttachmentStoreTest, UploadIsStoredPrivatelyAndReadBack) {
  Result<agentcontracts::AgentAttachment> saved =
      Save("p1", "op-1", "shots/cover.png", "image/png", kPNG);
  PLUVO_ASSERT_OK(saved);
  EXPECT_EQ(saved->id, "attachment-op-1");
  // The upload was named "shots/cover.png"; just the last part of the path is kept as the name.
  EXPECT_EQ(saved->name, "cover.png");
  EXPECT_EQ(saved->mime_type, "image/png");
  EXPECT_EQ(saved->kind, "image");
  EXPECT_EQ(saved->size_bytes, 32);
  EXPECT_EQ(saved->sha256, crypto::Sha256Hex(kPNG));
  EXPECT_EQ(saved->url,
            "/api/v1/projects/p1/agent/sessions/s1/attachments/attachment-op-1/content");

  const std::string dir = AttachmentsDir() + "/attachment-op-1";
  // Directories are open to the owner alone (0700), and so are the files in them (0600). The
  // shared parent is checked too, since it is made by the store as well.
  EXPECT_EQ(Mode(AttachmentsDir()), 0700);
  EXPECT_EQ(Mode(dir), 0700);
  EXPECT_EQ(Mode(dir + "/content"), 0600);
  EXPECT_EQ(Mode(dir + "/attachment.json"), 0600);
  std::ifstream metadata(dir + "/attachment.json");
  std::string text((std::istreambuf_iterator<char>(metadata)), std::istreambuf_iterator<char>());
  // Compared as whole text, so the order of the fields, the spacing and the lack of a final
  // newline are part of what is tested. The file's path is not among the stored fields.
  EXPECT_EQ(text,
            R"({"id":"attachment-op-1","name":"cover.png","mimeType":"image/png","sizeBytes":32,)"
            R"("kind":"image","url":"/api/v1/projects/p1/agent/sessions/s1/attachments/)"
            R"(attachment-op-1/content","sha256":")" +
                crypto::Sha256Hex(kPNG) + R"("})");

  // Spaces around the session ID are trimmed before the lookup, so " s1 " finds the attachment
  // saved under "s1".
  Result<agentcontracts::AgentAttachment> read = store_.Get("p1", " s1 ", "attachment-op-1");
  PLUVO_ASSERT_OK(read);
  EXPECT_EQ(read->file_path, dir + "/content");
  EXPECT_EQ(read->sha256, saved->sha256);

  // The same upload again replays; other bytes under the id are refused.
  Result<agentcontracts::AgentAttachment> again =
      Save("p1", "op-1", "cover.png", "image/png", kPNG);
  // The first upload said "shots/cover.png" and this one "cover.png". Both reduce to the same base
  // name, so the two agree in name, type and bytes.
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->sha256, saved->sha256);
  Result<agentcontracts::AgentAttachment> other =
      Save("p1", "op-1", "cover.png", "image/png", kPNG + "x");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "upload operation ID already belongs to a different file");
  // Nothing but the published attachment is left in the directory.
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(AttachmentsDir())) {
    entries.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(entries, ::testing::ElementsAre("attachment-op-1"));

  // The global scope keeps its sessions below the workspace and has its own address.
  Result<agentcontracts::AgentAttachment> global = Save("", "", "notes.txt", "", "hello");
  // The upload came with no operation ID and no type. The store then makes up an ID of its own,
  // "attachment-upload-" followed by 16 characters, and the address has no projects part.
  PLUVO_ASSERT_OK(global);
  EXPECT_TRUE(global->id.starts_with("attachment-upload-")) << global->id;
  EXPECT_EQ(global->id.size(), std::string("attachment-upload-").size() + 16);
  EXPECT_EQ(global->url, "/api/v1/agent/sessions/s1/attachments/" + global->id + "/content");
  // "_global" stands where no project directory exists, directly under the workspace and not under
  // projects/p1.
  EXPECT_TRUE(fs::exists(workspace_.Join(".quorvel-pluvo/agent-sessions/_global/s1/attachments/" +
                                         global->id + "/content")));
}

// Bytes fed in pieces that straddle the store's write blocks come back whole under their
// digest; an upload that breaks off, fails or is dropped before its end leaves nothing.
TEST_F(AttachmentStoreTest, FedUploadIsWholeAndABrokenOneLeavesNothing) {
  // 3 MiB and 12345 bytes make 3158073, so the data ends in the middle of a block for block sizes
  // that are powers of two.
  std::string data((3 << 20) + 12345, '\0');
  // This pattern repeats after 1792 bytes, and 1 MiB is not a multiple of that. A block written 1
  // MiB too early or too late would therefore change the content and be noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  // Starts an upload and writes the first upto bytes, but does not finish it; the caller decides
  // how it ends. It returns null on failure because ASSERT macros need a function returning void,
  // so callers assert on the pointer.
  auto feed = [&](std::string id, size_t upto) -> std::unique_ptr<AttachmentUpload> {
    Result<std::unique_ptr<AttachmentUpload>> upload =
        store_.BeginUpload(Context::Background(), "p1", "s1", id, "take.bin", "");
    EXPECT_TRUE(upload.ok()) << upload.error().Message();
    if (!upload.ok()) return nullptr;
    // Pieces of 65519 bytes are 17 short of 64 KiB, so their edges drift against power-of-two
    // blocks. The whole file takes 48 full pieces and a last one of 13161 bytes.
    for (size_t at = 0; at < upto; at += 65519) {
      EXPECT_FALSE(
          (*upload)->Write(std::string_view(data).substr(at, std::min<size_t>(65519, upto - at))));
    }
    return std::move(*upload);
  };

  std::unique_ptr<AttachmentUpload> whole = feed("op-whole", data.size());
  ASSERT_TRUE(whole);
  // An empty Error tells Finish that the source ended normally and that the upload may be
  // published.
  Result<agentcontracts::AgentAttachment> saved = whole->Finish(Error());
  PLUVO_ASSERT_OK(saved);
  EXPECT_EQ(saved->size_bytes, static_cast<int64_t>(data.size()));
  EXPECT_EQ(saved->sha256, crypto::Sha256Hex(data));
  std::ifstream content(saved->file_path, std::ios::binary);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 3 MiB each.
  EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(content)), {}) == data);

  struct Case {
    std::string id;
    size_t upto;
    Error broken_off;  // none: dropped without Finish
    // Also chooses the path: an empty text means Finish is not called and the upload is just
    // destroyed.
    std::string error;
  };
  // The amount fed before the break decides the message. After 100 bytes the source's error comes
  // back as it is; after 2 MiB and 7 bytes it carries the prefix "saving attachment: ". The
  // dropped upload has passed 1 MiB by one byte.
  const std::vector<Case> cases = {
      {"op-cut-early", 100, Error("body cut"), "body cut"},
      {"op-cut-late", (2 << 20) + 7, Error("body cut"), "saving attachment: body cut"},
      {"op-dropped", (1 << 20) + 1, Error(), ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<AttachmentUpload> upload = feed(c.id, c.upto);
    ASSERT_TRUE(upload) << c.id;
    if (!c.error.empty()) {
      Result<agentcontracts::AgentAttachment> broken = upload->Finish(c.broken_off);
      ASSERT_FALSE(broken.ok()) << c.id;
      EXPECT_EQ(broken.error().Message(), c.error) << c.id;
    }
    // Destroys the upload before the directory is listed below. For "op-dropped" this is the
    // moment of clean-up; for the other two it follows a Finish that has already failed.
    upload.reset();
  }
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(AttachmentsDir())) {
    entries.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(entries, ::testing::ElementsAre("attachment-op-whole"));
}

// Goes through the refusals of an upload: bad operation ID, bad name, no bytes, unknown project,
// unknown session and too many bytes. Messages are compared in full, so each case must fail for
// its own reason.
TEST_F(AttachmentStoreTest, RefusesBadUploads) {
  struct Case {
    std::string name;
    std::string project, operation, file_name, bytes;
    std::string error;
  } cases[] = {
      {"54-character id", "p1", std::string(54, 'u'), "a.txt", "x", "invalid upload operation ID"},
      {"id ending in -", "p1", "op-", "a.txt", "x", "invalid upload operation ID"},
      {"dot name", "p1", "op-2", " . ", "x", "invalid attachment filename"},
      {"name too long", "p1", "op-2", std::string(256, 'n'), "x", "invalid attachment filename"},
      {"empty file", "p1", "op-2", "a.txt", "", "attachment file is empty"},
      {"unknown project", "p2", "op-2", "a.txt", "x",
       "resolving project Agent attachment directory: project p2 is not registered with "
       "projectDir"},
  };
  for (const Case& c : cases) {
    Result<agentcontracts::AgentAttachment> saved =
        Save(c.project, c.operation, c.file_name, "", c.bytes);
    ASSERT_FALSE(saved.ok()) << c.name;
    EXPECT_EQ(saved.error().Message(), c.error) << c.name;
  }
  // The longest id that can still be read back is taken.
  PLUVO_EXPECT_OK(store_.Get("p1", "s1", Save("p1", std::string(53, 'u'), "a.txt", "", "x")->id));

  StringStream in("x");
  Result<agentcontracts::AgentAttachment> stranger =
      store_.SaveStream(Context::Background(), "p1", "s2", "op-3", "a.txt", "", in);
  ASSERT_FALSE(stranger.ok());
  EXPECT_EQ(stranger.error().Message(), "agent session not found");

  // One byte over the limit. The stream makes its bytes while they are read, so the test never
  // holds 200 MiB in memory.
  RepeatStream huge(kMaxAttachmentBytes + 1);
  Result<agentcontracts::AgentAttachment> too_large =
      store_.SaveStream(Context::Background(), "p1", "s1", "op-4", "big.bin", "", huge);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().Message(), "attachment file exceeds 200 MiB");
  EXPECT_FALSE(fs::exists(AttachmentsDir() + "/attachment-op-4"));
  // The limit itself is still allowed: exactly kMaxAttachmentBytes must be stored and reported in
  // full.
  RepeatStream limit(kMaxAttachmentBytes);
  Result<agentcontracts::AgentAttachment> at_limit =
      store_.SaveStream(Context::Background(), "p1", "s1", "op-5", "big.bin", "", limit);
  PLUVO_ASSERT_OK(at_limit);
  EXPECT_EQ(at_limit->size_bytes, kMaxAttachmentBytes);
}

TEST_F(AttachmentStoreTest, ReadRefusesTamperedAttachments) {
  // A sound attachment with the same five bytes as the one tampered with. Links and copies taken
  // from it have valid content and the right size, so they can be refused only for being a link or
  // for naming another ID.
  PLUVO_ASSERT_OK(Save("p1", "good", "a.txt", "", "hello"));
  const std::string good = AttachmentsDir() + "/attachment-good";
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> tamper;
    std::string error;
  } cases[] = {
      {"directory replaced by a link",
       [&](const std::string& dir) {
         fs::remove_all(dir);
         fs::create_directory_symlink(good, dir);
       },
       "attachment directory must not redirect through a symlink"},
      {"content replaced by a link",
       [&](const std::string& dir) {
         // The link leads to the same "hello", so a check of size or digest would pass. Refusal
         // has to come from looking at the file type without following the link.
         fs::remove(dir + "/content");
         fs::create_symlink(good + "/content", dir + "/content");
       },
       "attachment content is missing or not a regular file"},
      {"metadata missing", [](const std::string& dir) { fs::remove(dir + "/attachment.json"); },
       "attachment attachment.json is missing or not a regular file"},
      {"size changed", [](const std::string& dir) { std::ofstream(dir + "/content") << "hello!"; },
       "Agent attachment attachment-x size does not match metadata"},
      {"another id",
       [&](const std::string& dir) {
         // copy_file fails when the target exists, so the old metadata is removed first. What is
         // put in its place is well formed but carries the ID "attachment-good".
         fs::remove(dir + "/attachment.json");
         fs::copy_file(good + "/attachment.json", dir + "/attachment.json");
       },
       "Agent attachment metadata does not match attachment-x"},
  };
  for (const Case& c : cases) {
    const std::string dir = AttachmentsDir() + "/attachment-x";
    // Clears what the last case left behind, so that each one starts from a fresh upload.
    // remove_all deletes a link and not what it leads to, so the sound attachment survives the
    // first case.
    fs::remove_all(dir);
    PLUVO_ASSERT_OK(Save("p1", "x", "a.txt", "", "hello"));
    // Shows that the attachment reads well before it is touched, so the error below is due to the
    // tampering alone.
    PLUVO_ASSERT_OK(store_.Get("p1", "s1", "attachment-x"));
    c.tamper(dir);
    Result<agentcontracts::AgentAttachment> read = store_.Get("p1", "s1", "attachment-x");
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error().Message(), c.error) << c.name;
  }
  // An ID that is well formed but unknown is "not found", while one that would climb out of the
  // directory is refused as invalid.
  EXPECT_EQ(store_.Get("p1", "s1", "attachment-none").error().Message(),
            "Agent attachment attachment-none was not found");
  EXPECT_EQ(store_.Get("p1", "s1", "../x").error().Message(), "invalid attachmentId");
}

// Shows which source of the type wins. Text content overrules a declared image/png, but a declared
// text/markdown stays although its bytes look like plain text. With unrecognized bytes a usable
// declaration counts, lower-cased and without parameters; a generic one gives way to the
// extension, so clip.mp4 becomes video/mp4. The dot in "dir.v2/x" belongs to the directory and
// gives no extension.
TEST(AttachmentMediaTypeTest, DeclaredSniffedAndExtensionTypes) {
  struct Case {
    std::string file_name, declared, head, want;
  } cases[] = {
      {"a.png", "image/png", "just some text", "text/plain"},
      {"clip.mp4", "application/octet-stream", std::string("\x01\x02\x03", 3), "video/mp4"},
      {"photo", "image/jpg", std::string("\xff\xd8\xff\xe0", 4), "image/jpeg"},
      {"photo", "Image/PNG; q=1", std::string("\x01\x02", 2), "image/png"},
      {"dir.v2/x", "", kPNG, "image/png"},
      {"blob", "", std::string("\x01\x02", 2), "application/octet-stream"},
      {"notes.md", "text/markdown; charset=utf-8", "# hi", "text/markdown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveAgentAttachmentMIMEType(c.file_name, c.declared, c.head), c.want)
        << c.file_name << " " << c.declared;
  }
}

// Spaces around the name are trimmed, both slashes and backslashes end a directory part, and
// characters such as : ? \" < > | * each become one "-". An empty result means that no usable name
// is left, which an upload reports as an invalid filename.
TEST(AttachmentFileNameTest, KeepsASafeBaseName) {
  struct Case {
    std::string given, want;
  } cases[] = {
      {" shots/a:b?.png ", "a-b-.png"},
      {"C:\\x\\y.txt", "y.txt"},
      {"say \"hi\" <now>|*", "say -hi- -now---"},
      {".", ""},
      {"dir/", ""},
      {std::string(255, 'n'), std::string(255, 'n')},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeAttachmentFileName(c.given), c.want) << c.given;
}

TEST_F(AttachmentStoreTest, ResolveReadsEachReferenceOnce) {
  PLUVO_ASSERT_OK(Save("p1", "a", "a.txt", "", "one"));
  PLUVO_ASSERT_OK(Save("p1", "b", "b.txt", "", "two"));
  Result<std::vector<agentcontracts::AgentAttachment>> resolved =
      store_.Resolve("p1", "s1", {{"attachment-a"}, {" attachment-b "}, {"attachment-a"}});
  PLUVO_ASSERT_OK(resolved);
  // Three references give two attachments: the repeated "attachment-a" is dropped, the order of
  // first mention is kept, and the spaces around "attachment-b" do not matter.
  ASSERT_EQ(resolved->size(), 2u);
  EXPECT_EQ((*resolved)[1].file_path, AttachmentsDir() + "/attachment-b/content");

  // One missing attachment fails the whole call, even though the first reference is good.
  EXPECT_EQ(
      store_.Resolve("p1", "s1", {{"attachment-a"}, {"attachment-missing"}}).error().Message(),
      "Agent attachment attachment-missing was not found");
  // Eleven references to a single attachment are still too many, so the limit of 10 counts
  // references before repeats are dropped.
  std::vector<agentcontracts::AgentAttachmentReference> eleven(11, {"attachment-a"});
  EXPECT_EQ(store_.Resolve("p1", "s1", eleven).error().Message(),
            "a message may contain at most 10 attachments");
}

// An older project's file catalog takes no imports: an image attachment ends at its
// read-only answer, other files before it, and a project with no catalog at all says so.
TEST_F(AttachmentStoreTest, ImportsIntoAnOlderProjectsFileCatalogEndReadOnly) {
  // Shares the workspace with store_, which has no catalog. The last check relies on this: store_
  // finds the same attachment and differs only in lacking the callback.
  AgentAttachmentStoreOptions options = Options(workspace_);
  bool opened = false;
  options.catalog = [&opened](const Context&, std::string_view project)
      -> Result<std::shared_ptr<assetcatalog::legacy::Service>> {
    opened = project == "p1";
    // A successful result that holds a null service: the project could be asked, but there is
    // nothing to import into.
    return std::shared_ptr<assetcatalog::legacy::Service>();
  };
  AgentAttachmentStore store(std::move(options));
  StringStream image(kPNG);
  PLUVO_ASSERT_OK(
      store.SaveStream(Context::Background(), "p1", "s1", "op-1", "cover.png", "image/png", image));
  StringStream text("notes");
  PLUVO_ASSERT_OK(
      store.SaveStream(Context::Background(), "p1", "s1", "op-2", "notes.txt", "text/plain", text));

  Result<domain::CatalogRecord> imported =
      store.ImportProjectAttachment(Context::Background(), "p1", "s1", "attachment-op-1");
  ASSERT_FALSE(imported.ok());
  EXPECT_EQ(imported.error().Message(), "素材库当前为只读");
  // Checked before the next import, because the callback overwrites opened on each call. It proves
  // that the read-only answer came after the catalog had been asked for.
  EXPECT_TRUE(opened);
  EXPECT_EQ(store.ImportProjectAttachment(Context::Background(), "p1", "s1", "attachment-op-2")
                .error()
                .Message(),
            "only image attachments are imported");
  EXPECT_EQ(store_.ImportProjectAttachment(Context::Background(), "p1", "s1", "attachment-op-1")
                .error()
                .Message(),
            "project asset catalog is unavailable");
}

}  // namespace
}  // namespace pluvo::service::agentapp::attachments

namespace pluvo::service::agentapp::attachments {
namespace {

TEST_F(AttachmentStoreTest, WebModeNeverReadsTheSessionDirectory) {
  // Puts a real file under the very ID the cases ask for, so a refusal cannot be explained by the
  // file being absent.
  PLUVO_ASSERT_OK(Save("p1", "x", "a.png", "image/png", kPNG));
  bool asked = false;
  AgentAttachmentStoreOptions options = Options(workspace_);
  options.web_mode = true;
  // Accepts "s1" here too, so in the case "session file" both the account and the session are
  // good, and the file on disk must still not be served.
  options.require_session = [&](const Context&, std::string_view, std::string_view session) {
    asked = true;
    return session == "s1" ? Error() : Errorf("agent session not found");
  };
  AgentAttachmentStore web(std::move(options));
  const Context signed_in = domain::WithAccount(Context::Background(), "acct-1");

  struct Case {
    std::string name;
    std::function<Error()> call;
    std::string error;
  } cases[] = {
      {"read without account",
       [&] {
         return web.GetWithContext(Context::Background(), "p1", "s1", "attachment-x").error();
       },
       "agent session not found"},
      {"read of a stranger's session",
       [&] { return web.GetWithContext(signed_in, "p1", "s2", "attachment-x").error(); },
       "agent session not found"},
      {"session file",
       [&] { return web.GetWithContext(signed_in, "p1", "s1", "attachment-x").error(); },
       "agent session not found"},
      {"desktop read", [&] { return web.Get("p1", "s1", "attachment-x").error(); },
       "agent session not found"},
      {"library selection",
       [&] { return web.BindLibraryAssets(signed_in, "p1", "s1", {"asset-1"}).error(); },
       "library attachment selection is unavailable"},
      {"upload without account",
       [&] {
         StringStream in("x");
         return web.SaveStream(Context::Background(), "p1", "s1", "y", "a.txt", "", in).error();
       },
       "agent session not found"},
      {"import without library",
       [&] {
         // Uses store_, the fixture's store without web mode, and not web: the account in the
         // context makes no difference when no catalog is set.
         return store_.ImportProjectAttachment(signed_in, "p1", "s1", "attachment-x").error();
       },
       "project asset catalog is unavailable"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call().Message(), c.error) << c.name;
  // At least one of the calls must have reached require_session; otherwise the refusals would say
  // nothing about the session check.
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace pluvo::service::agentapp::attachments
