/*
 * Checks that loading a Markdown tree from disk gives stable ids, ordered folders and cleaned
 * document fields, and that bad front matter stops the load. The fixture builds a real directory
 * tree below a temporary directory, and Load() runs LoadWorkspace on it for project "p1". Tests
 * write files first and load afterwards, since a load sees just what is on disk at that moment.
 * The tests at the end call the naming functions directly and need no files.
 */
#include "services/server/internal/service/documents/filesync/markdown_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/documents/filesync/frontmatter.h"
#include "services/server/internal/service/documents/filesync/names.h"

namespace pluvo::service::documents::filesync {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// work_ lies two levels below the temporary directory, so a test can put files outside the tree
// and still have them removed with it.
class MarkdownTreeTest : public ::testing::Test {
 protected:
  // Sets the path without creating it; MissingTreeIsEmpty depends on the directory not being there
  // until Write or Mkdir makes it.
  void SetUp() override { work_ = dir_.Join("project/work"); }

  void Write(const std::string& rel, const std::string& content) {
    const std::filesystem::path path = work_ + "/" + rel;
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps "\r\n" and the byte-order mark as given. The temporary stream closes at
    // the end of the statement, so the content is on disk before a load, and an existing file is
    // replaced.
    std::ofstream(path, std::ios::binary) << content;
  }
  void Mkdir(const std::string& rel) { std::filesystem::create_directories(work_ + "/" + rel); }

  // A failed load is recorded without ending the test and gives an empty Workspace, so a test that
  // indexes the lists should assert their size first.
  Workspace Load(const ExcludedPaths& excluded = {}) {
    Result<Workspace> loaded = LoadWorkspace("p1", work_, excluded);
    // The message is evaluated only when the expectation fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(loaded.ok()) << loaded.error().Message();
    return loaded.ok() ? *loaded : Workspace{};
  }

  static std::vector<std::string> Filenames(const Workspace& w) {
    std::vector<std::string> out;
    for (const auto& d : w.documents) out.push_back(d.filename);
    return out;
  }
  static std::vector<std::string> FolderNames(const Workspace& w) {
    std::vector<std::string> out;
    for (const auto& f : w.folders) out.push_back(f.name);
    return out;
  }

  testsupport::TempDir dir_;
  std::string work_;
};

TEST_F(MarkdownTreeTest, MissingTreeIsEmpty) {
  Workspace w = Load();
  EXPECT_TRUE(w.documents.empty());
  EXPECT_TRUE(w.folders.empty());
}

TEST_F(MarkdownTreeTest, IdsAreDerivedFromProjectAndPathAndStayTheSame) {
  Write("a.md", "# A");
  Write("scenes/b.md", "# B");
  Workspace first = Load();
  Workspace second = Load();
  ASSERT_EQ(first.documents.size(), 2u);
  // The derived id is the prefix plus 16 hex digits; the next line ties it to the exact project id
  // and relative path.
  EXPECT_THAT(first.documents[0].id, MatchesRegex("doc-file-[0-9a-f]{16}"));
  EXPECT_EQ(first.documents[0].id, DeterministicID("doc-file-", "p1", "a.md"));
  EXPECT_EQ(first.documents[0].id, second.documents[0].id);
  EXPECT_EQ(first.documents[1].id, second.documents[1].id);
  ASSERT_EQ(first.folders.size(), 1u);
  EXPECT_EQ(first.folders[0].id, DeterministicID("folder-file-", "p1", "scenes"));
  EXPECT_EQ(first.folders[0].id, second.folders[0].id);
  EXPECT_EQ(first.documents[1].folder_id, first.folders[0].id);
  EXPECT_EQ(first.documents[0].title, "a");
  EXPECT_EQ(first.documents[0].version, 1);
  EXPECT_FALSE(first.documents[0].is_dirty);

  // The path is an input of the id, so a renamed file counts as a new document. "renamed.md" sorts
  // before "scenes/b.md", so index 0 is still the renamed file.
  std::filesystem::rename(work_ + "/a.md", work_ + "/renamed.md");
  EXPECT_NE(Load().documents[0].id, first.documents[0].id);
}

TEST_F(MarkdownTreeTest, SkipsHiddenBackupAndNonDocumentEntries) {
  for (const char* name :
       {"a.md", ".hidden.md", "a.md~", "b.md.swp", "c.swp", "Thumbs.db", "THUMBS.DB", "d.md.part",
        "e.tmp", "f.markdown", "notes.txt", ".git/inside.md", "keep/inner.md", "UPPER.MD"}) {
    // Write creates parent directories, so ".git" and "keep" come to exist as folders here too.
    Write(name, "text");
  }
  Mkdir("empty");
  Workspace w = Load();
  // The order is by bytes, which puts "UPPER.MD" before "a.md". "f.markdown" is missing because
  // just ".md" makes a document.
  EXPECT_THAT(Filenames(w), ElementsAre("UPPER.MD", "a.md", "keep/inner.md"));
  // A directory without documents still gives a folder, while the hidden ".git" gives neither a
  // folder nor its inside.md.
  EXPECT_THAT(FolderNames(w), ElementsAre("empty", "keep"));
}

TEST_F(MarkdownTreeTest, FoldersAreOrderedParentsFirstWithSortOrdersPerParent) {
  Write("b/y/deep.md", "x");
  Write("a/one.md", "1");
  Write("a/two.md", "2");
  Mkdir("b/x");
  Workspace w = Load();
  // Both top-level folders come before the children of "b", so a parent's record is already
  // present when its child is reached.
  ASSERT_THAT(FolderNames(w), ElementsAre("a", "b", "x", "y"));
  EXPECT_EQ(w.folders[0].sort_order, 0);
  EXPECT_EQ(w.folders[1].sort_order, 1);
  EXPECT_EQ(w.folders[2].parent_id, w.folders[1].id);
  // Places count per parent: "x" is 0 and "y" is 1 below "b", although they are third and fourth
  // in the list.
  EXPECT_EQ(w.folders[3].sort_order, 1);
  ASSERT_THAT(Filenames(w), ElementsAre("a/one.md", "a/two.md", "b/y/deep.md"));
  EXPECT_EQ(w.documents[0].sort_order, 0);
  EXPECT_EQ(w.documents[1].sort_order, 1);
  // The count restarts for documents too: deep.md is the first in "b/y", after 0 and 1 in "a".
  EXPECT_EQ(w.documents[2].sort_order, 0);
  EXPECT_EQ(w.documents[2].folder_id, w.folders[3].id);
}

TEST_F(MarkdownTreeTest, FrontMatterSetsFieldsAndRepeatedIdsGetDerivedOnes) {
  Write("a.md",
        "\xEF\xBB\xBF---\r\nid: shared\r\ntitle: ' Opening '\r\ncategory: Scene\r\nversion: 4\r\n"
        "tags: [x, ' x ', y]\r\nunknown: 1\r\n---\r\nBody\r\n");
  Write("b.md", "---\nid: shared\ncategory: nonsense\n---\n");
  Write("c.md", "\xEF\xBB\xBFplain\r\n");
  Workspace w = Load();
  ASSERT_EQ(w.documents.size(), 3u);
  // a.md comes first by path and keeps "shared"; b.md asks for the same id and falls back to the
  // one derived from its path.
  EXPECT_EQ(w.documents[0].id, "shared");
  EXPECT_EQ(w.documents[0].title, "Opening");
  EXPECT_EQ(w.documents[0].category, "scene");
  EXPECT_EQ(w.documents[0].version, 4);
  // Tags are trimmed before duplicates are dropped, so ' x ' merges into "x".
  EXPECT_THAT(w.documents[0].tags, ElementsAre("x", "y"));
  EXPECT_EQ(w.documents[0].content, "Body\n");
  EXPECT_EQ(w.documents[1].id, DeterministicID("doc-file-", "p1", "b.md"));
  // An unknown category does not fail the load; it becomes "reference", as the name "b" suggests
  // nothing else.
  EXPECT_EQ(w.documents[1].category, "reference");
  EXPECT_EQ(w.documents[1].content, "");
  // Without front matter the byte-order mark stays; line ends are normalised for every
  // document of the list.
  EXPECT_EQ(w.documents[2].content, "\xEF\xBB\xBFplain\n");
}

TEST_F(MarkdownTreeTest, UnclosedOrUnreadableFrontMatterFailsTheLoad) {
  struct Case {
    std::string content;
    std::string message;
  };
  // The second case shows that a closing delimiter directly after the opening one is not accepted
  // as empty front matter. The third gives just the start of the message, because the rest comes
  // from the YAML decoder.
  const std::vector<Case> cases = {
      {"---\ntitle: x\n",
       "parsing Markdown frontmatter a.md: frontmatter closing delimiter is missing"},
      {"---\n---\nbody",
       "parsing Markdown frontmatter a.md: frontmatter closing delimiter is missing"},
      {"---\nversion: many\n---\n",
       "parsing Markdown frontmatter a.md: decoding frontmatter YAML: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Each case overwrites the same a.md, so no earlier content is left to cause the failure.
    Write("a.md", c.content);
    Result<Workspace> loaded = LoadWorkspace("p1", work_, {});
    ASSERT_FALSE(loaded.ok());
    EXPECT_TRUE(loaded.error().Message().starts_with(c.message)) << loaded.error().Message();
  }
}

TEST_F(MarkdownTreeTest, LinkedDocumentsCountOnlyWhenTheyStayInsideTheTree) {
  Write("inside/target.md", "inside");
  const std::string outside = dir_.Join("outside.md");
  std::ofstream(outside) << "secret";
  ASSERT_EQ(::symlink("inside/target.md", (work_ + "/good.md").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (work_ + "/escape.md").c_str()), 0);
  ASSERT_EQ(::symlink("../outside.md", (work_ + "/up.md").c_str()), 0);
  ASSERT_EQ(::symlink("inside", (work_ + "/dir.md").c_str()), 0);
  // This link has the same target as good.md yet is left out, so here the name decides and not the
  // target.
  ASSERT_EQ(::symlink("inside/target.md", (work_ + "/AGENTS.md").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere.md", (work_ + "/dangling.md").c_str()), 0);
  // Opening a FIFO for reading waits for a writer, so a scan that opened this entry would hang
  // instead of failing.
  ASSERT_EQ(::mkfifo((work_ + "/pipe.md").c_str(), 0600), 0);
  Workspace w = Load();
  EXPECT_THAT(Filenames(w), ElementsAre("good.md", "inside/target.md"));
  EXPECT_EQ(w.documents[0].content, "inside");
}

TEST_F(MarkdownTreeTest, ExcludedPathsAreLeftOut) {
  Write("refs/Shot.md", "x");
  Write("keep.md", "y");
  // The excluded path is in lower case while the file is "Shot.md", so the scan has to lower the
  // path before looking it up.
  EXPECT_THAT(Filenames(Load({"refs/shot.md"})), ElementsAre("keep.md"));
}

TEST(MarkdownTreeNamesTest, TitlesAndCategories) {
  EXPECT_EQ(LocalMarkdownTitle("a/b/Scene 1.md"), "Scene 1");
  EXPECT_EQ(LocalMarkdownTitle(".md"), "未命名文档");
  EXPECT_EQ(LocalMarkdownDocumentCategory("", "notes", "notes.md"), "reference");
  EXPECT_EQ(LocalMarkdownDocumentCategory("PROP", "notes", "notes.md"), "prop");
  EXPECT_EQ(NormalizePath("/a//b/./c.md/"), "a/b/c.md");
  EXPECT_EQ(NormalizePath("."), "untitled.md");
  EXPECT_TRUE(IsMarkdownAsset("x.MARKDOWN", ""));
  EXPECT_TRUE(IsMarkdownAsset("x.png", " Text/Markdown "));
  EXPECT_FALSE(IsMarkdownAsset("x.png", "image/png"));
}

TEST(MarkdownTreeNamesTest, ExpandedFolderPathsKeepTheFirstCase) {
  // "b" and "b/C" repeat "B" and "B/c" in another case and are dropped, but "b/C/d" is new and
  // keeps its own spelling. Its parent is listed as "B/c", so parents must be matched in lower
  // case.
  EXPECT_THAT(ExpandedLocalMarkdownFolderPaths({"B/c", "b/C/d", "a"}),
              ElementsAre("B", "a", "B/c", "b/C/d"));
}

}  // namespace
}  // namespace pluvo::service::documents::filesync
