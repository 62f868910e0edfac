// Document sources on real files: an older project's tree with links that stay inside and
// links that lead out, a file rewritten by another thread while it is
// hashed, and the stored Markdown of a database document and of one of its sections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "packages/base/crypto.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/documents/document_write_test_support.h"
#include "services/server/internal/service/documents/sections/section_history.h"
#include "services/server/internal/service/documents/source_file_hook.h"
#include "services/server/internal/service/documents/source_path.h"

namespace pluvo::service::documents {
namespace {

namespace fs = std::filesystem;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Parent directories are made first because an ofstream does not create them, and its failed open
// would go unnoticed here. The stream is a temporary, so the bytes are flushed and the file closed
// before the function returns.
void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Builds a small tree for the project "legacy" on top of the base fixture: one document with a
// marked section, one reached through a link, and one file outside the documents directory for
// tests to point links at.
class SourceFilesTest : public testing::DocumentWriteTest {
 protected:
  void SetUp() override {
    DocumentWriteTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked here before workspace_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    docs_ = fs::path(workspace_) / "projects/legacy/work";
    Write(docs_ / "a.md", "# A\n\n<!-- section-id: section_intro -->\n## Intro\nHello\n");
    Write(docs_ / "real/b.md", "# B\n");
    // The link's target is relative and read from the link's own directory, so it still works
    // after the whole tree is renamed.
    fs::create_symlink("real/b.md", docs_ / "linked.md");
    outside_ = fs::path(workspace_) / "outside.md";
    Write(outside_, "# Secret\n");
  }
  void TearDown() override {
    // The hook may hold references to a test's local variables, which are gone by now, so it is
    // cleared before the base tears down.
    internal::SetSourceReadHookForTesting(nullptr);
    DocumentWriteTest::TearDown();
  }

  // The id of the older project's document read from the file.
  std::string LegacyID(const std::string& filename) {
    // The id comes from a fresh load of the workspace state, so the file must be on disk before
    // this is called. An unknown filename records a failure and yields "" without ending the
    // calling test.
    auto state = service_->LoadWorkspaceState(ctx_, "legacy");
    PLUVO_EXPECT_OK(state);
    if (!state.ok()) return "";
    for (const auto& doc : state->documents) {
      if (doc.filename == filename) return doc.id;
    }
    ADD_FAILURE() << "no document from " << filename;
    return "";
  }

  fs::path docs_;
  fs::path outside_;
};

TEST_P(SourceFilesTest, AnOlderDocumentHashesItsFileAndALinkInsideResolvesToItsTarget) {
  for (const auto& [filename, target] :
       {std::pair{"a.md", "a.md"}, std::pair{"linked.md", "real/b.md"}}) {
    SCOPED_TRACE(filename);
    auto source = service_->ResolveSourceFile(ctx_, "legacy", LegacyID(filename), "");
    PLUVO_ASSERT_OK(source);
    std::ifstream in(docs_ / target, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // The expected path is made canonical too, since the workspace itself may lie behind a link.
    EXPECT_EQ(source->path, fs::canonical(docs_ / target).string());
    EXPECT_EQ(source->size_bytes, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(source->sha256, crypto::Sha256Hex(bytes));
  }
  // A named section must exist; the hash still covers the whole file.
  const std::string a = LegacyID("a.md");
  auto with_section = service_->ResolveSourceFile(ctx_, "legacy", a, "section_intro");
  PLUVO_ASSERT_OK(with_section);
  EXPECT_EQ(with_section->size_bytes, static_cast<int64_t>(fs::file_size(docs_ / "a.md")));

  struct Case {
    std::string document;
    std::string section;
    std::string message;
  };
  // One case per refusal: an unknown document, two malformed section ids (a leading blank is not
  // trimmed away, and a hyphen does not pass for the underscore), and a well-formed id that a.md
  // does not contain.
  for (const Case& c :
       {Case{"nope", "", "document does not exist in this project"},
        Case{a, " section_intro", "invalid stable document section ID"},
        Case{a, "section-intro", "invalid stable document section ID"},
        Case{a, "section_other", "document section section_other is missing or ambiguous"}}) {
    SCOPED_TRACE(c.message);
    auto refused = service_->ResolveSourceFile(ctx_, "legacy", c.document, c.section);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), c.message);
  }
}

TEST_P(SourceFilesTest, LinksOutOfTheDocumentsDirectoryAreRefused) {
  fs::create_symlink(outside_, docs_ / "escape.md");
  fs::create_directories(fs::path(workspace_) / "elsewhere");
  Write(fs::path(workspace_) / "elsewhere/c.md", "# C\n");
  fs::create_directory_symlink(fs::path(workspace_) / "elsewhere", docs_ / "dirlink");

  struct Case {
    std::string filename;
    std::string message;
  };
  // The first two names look harmless and fail only once their links are resolved. The last three
  // fail on their text alone: "real/../../outside.md", for one, normalises to "../outside.md".
  for (const Case& c : {Case{"escape.md", "document source escapes its project"},
                        Case{"dirlink/c.md", "document source escapes its project"},
                        Case{"real/../../outside.md", "document has no valid source filename"},
                        Case{"/etc/passwd", "document has no valid source filename"},
                        Case{"", "document has no valid source filename"}}) {
    SCOPED_TRACE(c.filename);
    auto resolved = ResolveContainedSourcePath(docs_.string(), c.filename);
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(resolved.error().Message(), c.message);
  }
  // The whole documents directory behind a link is still its own inside.
  fs::rename(docs_, fs::path(workspace_) / "moved-work");
  // Directory and file now both resolve below moved-work, so linked.md is still "real/b.md"
  // relative to its directory and passes.
  fs::create_directory_symlink(fs::path(workspace_) / "moved-work", docs_);
  PLUVO_EXPECT_OK(ResolveContainedSourcePath(docs_.string(), "linked.md"));
}

TEST_P(SourceFilesTest, AFileRewrittenWhileItIsHashedIsRefused) {
  // Larger than one read, so the rewrite lands between two reads.
  Write(docs_ / "big.md", "# Big\n" + std::string(512 * 1024, 'x'));
  const std::string id = LegacyID("big.md");
  // The two flags force the order: started lets the writer go once hashing has begun, and
  // rewritten lets the hook return once the new text is on disk.
  std::atomic<bool> started = false;
  std::atomic<bool> rewritten = false;
  std::thread writer([&] {
    while (!started.load()) std::this_thread::yield();
    Write(docs_ / "big.md", "# Big\nshorter now\n");
    rewritten = true;
  });
  internal::SetSourceReadHookForTesting([&] {
    // The exchange makes the first call alone wait; later reads go straight on.
    if (started.exchange(true)) return;
    // The wait is bounded, so a writer that never finishes its rewrite cannot hold the read
    // forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!rewritten.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  });
  auto source = service_->ResolveSourceFile(ctx_, "legacy", id, "");
  // Releases the writer in case the hook never ran, or join would wait forever. The join comes
  // before the assertions because a failed ASSERT returns, and destroying a thread that is still
  // joinable terminates the process.
  started = true;
  writer.join();
  // Without a completed rewrite, the refusal below would prove nothing.
  ASSERT_TRUE(rewritten.load());
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().Message(),
            "document changed while preparing its reference; retry after saving");
}

TEST_P(SourceFilesTest, ADatabaseDocumentHashesItsStoredMarkdownOrOneSection) {
  auto created = Create("p1", {.id = "d1",
                               .title = "Cast",
                               .content = "## Hero\nBrave\n\n## Villain\nSly\n",
                               .category = "reference"});
  PLUVO_ASSERT_OK(created);
  // Expected hashes use the content Create returned, not the literal above, so they hold even if
  // storing alters the text.
  const std::string content = created->document.content;
  // Blanks around a document id are ignored, unlike those around a section id.
  auto whole = service_->ResolveSourceFile(ctx_, "p1", " d1 ", "");
  PLUVO_ASSERT_OK(whole);
  EXPECT_EQ(whole->path, "");
  EXPECT_EQ(whole->sha256, crypto::Sha256Hex(content));
  EXPECT_EQ(whole->size_bytes, static_cast<int64_t>(content.size()));

  auto sections = sections::HistorySectionsFromContent(content);
  ASSERT_EQ(sections.size(), 2u);
  // The second section is asked for, so an answer that covers the whole text or just its beginning
  // cannot match.
  auto one = service_->ResolveSourceFile(ctx_, "p1", "d1", sections[1].section_id);
  PLUVO_ASSERT_OK(one);
  EXPECT_EQ(one->path, "");
  EXPECT_EQ(one->sha256, crypto::Sha256Hex(sections[1].section.markdown));
  EXPECT_EQ(one->size_bytes, static_cast<int64_t>(sections[1].section.markdown.size()));

  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The same request succeeded above with ctx_, so the cancelled context is what makes it fail.
  EXPECT_FALSE(service_->ResolveSourceFile(cancelled, "p1", "d1", "").ok());
}

INSTANTIATE_TEST_SUITE_P(Engines, SourceFilesTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::documents
