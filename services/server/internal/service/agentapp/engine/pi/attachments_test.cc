/*
 * Runs both resolving functions on real files in a temporary directory. The first test breaks one
 * property of a file at a time, the second runs a table of formats through the resolver, and the
 * third follows a TIFF from conversion to release. Expected paths and messages are derived from
 * the fixture's directory and file names.
 */
#include "services/server/internal/service/agentapp/engine/pi/attachments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/platform/filecache/filecache.h"
#include "services/server/internal/service/agentapp/engine/pi/test_support.h"

namespace pluvo::service::agentapp::engine::pi {

namespace {

namespace fs = std::filesystem;

class PiAttachmentTest : public ::testing::Test {
 protected:
  // Writes the file and returns an attachment that agrees with it in size and path, so a test
  // starts from a valid pair and spoils what it needs.
  pluvo::agent::Attachment Write(std::string name, std::string mime, std::string kind,
                                 const std::string& bytes) {
    std::string path = dir_.Join(name);
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the attachment is used.
    std::ofstream(path, std::ios::binary) << bytes;
    return {.id = "att-" + name,
            .name = name,
            .mime_type = std::move(mime),
            .size_bytes = static_cast<int64_t>(bytes.size()),
            .kind = std::move(kind),
            .storage_key = path};
  }
  testsupport::TempDir dir_{"pi-attachments"};
};

TEST_F(PiAttachmentTest, LocalFilesMustStillBeTheUploadedRegularFile) {
  pluvo::agent::Attachment grown = Write("a.txt", "text/plain", "document", "0123456789");
  // Appends one byte behind the attachment's back: it still says 10 while the file has 11.
  std::ofstream(grown.storage_key, std::ios::app) << "x";
  EXPECT_EQ(ResolvePiEngineAttachment(Context(), grown).error().Message(),
            "resolving attachment att-a.txt: size has changed from 10 to 11 bytes");

  pluvo::agent::Attachment linked = Write("b.png", "image/png", "image", "png");
  // The link points to an intact file of the right size, so the refusal can only come from the
  // link itself.
  fs::create_symlink(linked.storage_key, dir_.Join("link.png"));
  linked.storage_key = dir_.Join("link.png");
  EXPECT_EQ(ResolvePiEngineAttachment(Context(), linked).error().Message(),
            "resolving attachment att-b.png: local path is not a regular file");

  // The path check comes before any disk access, so it does not matter that no such file was
  // written.
  pluvo::agent::Attachment relative = linked;
  relative.storage_key = "uploads/b.png";
  EXPECT_EQ(ResolvePiEngineAttachment(Context(), relative).error().Message(),
            "resolving attachment att-b.png: trusted local path must be absolute");

  pluvo::agent::Attachment missing = linked;
  missing.storage_key = dir_.Join("gone.png");
  // rfind with position 0 tests for a prefix; the system's own error text after it is left open.
  EXPECT_EQ(ResolvePiEngineAttachment(Context(), missing)
                .error()
                .Message()
                .rfind("reading attachment att-b.png metadata: ", 0),
            0u);
}

// Covers formats that pass unchanged, a format that is refused and a conversion that fails. A
// temporary directory is given, so "bad.tiff" gets as far as the preview service and fails on its
// content.
TEST_F(PiAttachmentTest, ReadableFormatsPassAndOthersAreConvertedOrRefused) {
  auto resolver = PiVisualAttachmentResolver(dir_.Join("tmp"));
  struct Case {
    pluvo::agent::Attachment attachment;
    std::string kind;  // empty: the error below
    std::string error;
  } cases[] = {
      {Write("p.png", "image/png", "image", "png"), "localImage", ""},
      {Write("j.jpg", "IMAGE/JPG; q=1", "image", "jpg"), "localImage", ""},
      {Write("d.pdf", "application/pdf", "document", "%PDF"), "file", ""},
      {Write("h.heic", "image/heic", "image", "heic"), "",
       "image format image/heic is not supported by the image loader"},
      {Write("bad.tiff", "image/tiff", "image", "not a tiff"), "",
       "cannot prepare image for visual input: "},
  };
  for (const Case& c : cases) {
    Result<agentpi::ResolvedAttachment> got = resolver->ResolveAttachment(Context(), c.attachment);
    if (c.kind.empty()) {
      ASSERT_FALSE(got.ok()) << c.attachment.name;
      EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
      // A failed result holds no path or kind, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.attachment.name << ": " << got.error().Message();
    EXPECT_EQ(got->kind, c.kind);
    // The original file is handed over, not a copy, and as nothing is leased there is nothing to
    // release.
    EXPECT_EQ(got->path, c.attachment.storage_key);
    EXPECT_FALSE(got->release);
  }
}

TEST_F(PiAttachmentTest, ATIFFBecomesALeasedJPEGPreviewBelowTheRunsTemporaryDirectory) {
  pluvo::agent::Attachment tiff = Write("scan.tiff", "image/tiff", "image", TinyTIFF());
  auto resolver = PiVisualAttachmentResolver(dir_.Join("tmp"));
  PI_ASSERT_OK_AND_ASSIGN(agentpi::ResolvedAttachment got,
                          resolver->ResolveAttachment(Context(), tiff));
  EXPECT_EQ(got.kind, "localImage");
  EXPECT_EQ(got.path.rfind(dir_.Join("tmp/agent-visual-inputs/"), 0), 0u) << got.path;
  std::ifstream in(got.path, std::ios::binary);
  char magic[3] = {};
  in.read(magic, 3);
  // A JPEG file starts with these three bytes, which shows that the content was converted and not
  // merely the path.
  EXPECT_EQ(std::string(magic, 3), "\xff\xd8\xff");
  ASSERT_TRUE(got.release);
  // Cleanup must fail while the lease is held and succeed after release, so the order of these
  // calls is the point of the test.
  EXPECT_FALSE(platform::filecache::TryCleanup(dir_.Join("tmp/agent-visual-inputs")).ok())
      << "the preview stays leased until pi has read it";
  EXPECT_TRUE(got.release(Context()).ok());
  EXPECT_TRUE(platform::filecache::TryCleanup(dir_.Join("tmp/agent-visual-inputs")).ok());

  // With an empty directory name no preview service is made. The same TIFF still passes the file
  // checks and fails only when conversion is needed.
  auto no_tmp = PiVisualAttachmentResolver("");
  EXPECT_EQ(no_tmp->ResolveAttachment(Context(), tiff).error().Message(),
            "visual conversion requires a session temporary directory");
}

}  // namespace
}  // namespace pluvo::service::agentapp::engine::pi
