#include "packages/runtime/catalog/registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/runtime/handle/errors.h"

namespace pluvo::runtime::catalog {
namespace {

namespace fs = std::filesystem;

const Context kRegisterCtx = Context::Background();

void WriteContribution(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file of size bytes that takes no disk space.
void SparseFile(const std::string& path, int64_t size) {
  WriteContribution(path, "");
  fs::resize_file(path, static_cast<uintmax_t>(size));
}

std::string ReadCopy(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An installable entry directory "id" whose runtime project is runtime_id.
void ContributedEntry(const std::string& root, const std::string& id, const std::string& runtime_id,
                      const std::string& name = "Tool") {
  WriteContribution(
      root + "/" + id + "/project.json",
      R"({"id":")" + id + R"(","runtimeProjectId":")" + runtime_id + R"(","name":")" + name +
          R"(","version":"1","repository":"https://example.org/t.git","primaryService":"web"})");
  WriteContribution(root + "/" + id + "/adapter.json",
                    R"({"services":{"web":{"command":{"executable":"serve"}}}})");
}

std::vector<std::string> SnapshotFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SnapshotCatalog, CopiesRegularFilesIntoAPrivateDirectoryThatGoesWithTheSnapshot) {
  testsupport::TempDir dir;
  const std::string src = dir.Join("src");
  WriteContribution(src + "/tool-a/project.json", "{\"id\":\"tool-a\"}");
  WriteContribution(src + "/tool-a/overlay/.keep-me", "k");
  WriteContribution(src + "/README", "hello");
  fs::create_directories(src + "/tool-b/overlay/empty");
  ::chmod((src + "/README").c_str(), 0755);

  Result<std::shared_ptr<const CatalogSnapshot>> snap = SnapshotCatalog(kRegisterCtx, src);
  PLUVO_ASSERT_OK(snap);
  const std::string copy = (*snap)->dir();
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_all);
  // The empty directories are gone, so tool-b has no overlay and no directory at all.
  EXPECT_EQ(SnapshotFiles(copy),
            (std::vector<std::string>{"README", "tool-a/", "tool-a/overlay/",
                                      "tool-a/overlay/.keep-me", "tool-a/project.json"}));
  EXPECT_EQ(fs::status(copy + "/README").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The owner's files may change or vanish; the snapshot keeps what was read.
  fs::remove_all(src);
  EXPECT_EQ(ReadCopy(copy + "/tool-a/project.json"), "{\"id\":\"tool-a\"}");
  snap->reset();
  EXPECT_FALSE(fs::exists(copy));
}

TEST(SnapshotCatalog, RefusesLinksSpecialFilesAndContributionsOverTheLimits) {
  struct Case {
    const char* name;
    std::function<void(const std::string& src)> arrange;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"a link pointing inside the contribution",
       [](const std::string& src) {
         WriteContribution(src + "/a/project.json", "{}");
         fs::create_symlink("project.json", src + "/a/z-link");
       },
       "unsafe catalog resource"},
      {"a linked directory",
       [](const std::string& src) {
         fs::create_directories(src + "/real");
         fs::create_directory_symlink(src + "/real", src + "/dir-link");
       },
       "unsafe catalog resource"},
      {"a named pipe",
       [](const std::string& src) { ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0600), 0); },
       "catalog resource exceeds limits"},
      {"2048 files of 128 MiB in all",
       [](const std::string& src) {
         for (size_t i = 1; i < kMaxSnapshotFiles; ++i)
           WriteContribution(src + "/f/" + std::to_string(i), "");
         SparseFile(src + "/big", kMaxSnapshotBytes);
       },
       ""},
      {"2049 files",
       [](const std::string& src) {
         for (size_t i = 0; i <= kMaxSnapshotFiles; ++i)
           WriteContribution(src + "/f/" + std::to_string(i), "");
       },
       "catalog resource exceeds limits"},
      {"one file a byte over 128 MiB",
       [](const std::string& src) { SparseFile(src + "/big", kMaxSnapshotBytes + 1); },
       "catalog resource exceeds limits"},
      {"two files a byte over 128 MiB together",
       [](const std::string& src) {
         SparseFile(src + "/a", kMaxSnapshotBytes / 2);
         SparseFile(src + "/b", kMaxSnapshotBytes / 2 + 1);
       },
       "catalog contribution exceeds limits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string src = dir.Join("src");
    fs::create_directories(src);
    c.arrange(src);
    Result<std::shared_ptr<const CatalogSnapshot>> snap = SnapshotCatalog(kRegisterCtx, src);
    if (c.want.empty()) {
      PLUVO_EXPECT_OK(snap);
    } else {
      ASSERT_FALSE(snap.ok());
      EXPECT_EQ(snap.error().Message(), c.want);
    }
  }
  Result<std::shared_ptr<const CatalogSnapshot>> none = SnapshotCatalog(kRegisterCtx, "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "catalog source required");
}

class RegisterCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = handle::Runtime::Open({.workspace_dir = dir_.Join("rt")});
    PLUVO_ASSERT_OK(opened);
    rt_ = std::move(*opened);
    ContributedEntry(dir_.Join("configured"), "builtin", "builtin-rt");
    Result<std::vector<Definition>> defs = LoadCatalog(dir_.Join("configured"));
    PLUVO_ASSERT_OK(defs);
    catalog_.Replace(std::move(*defs));
  }
  void TearDown() override {
    if (rt_) {
      PLUVO_EXPECT_OK(rt_->Close());
    }
  }
  // "owner:id" of every entry in catalog order.
  std::vector<std::string> Listed() const {
    std::vector<std::string> out;
    for (const Definition& def : catalog_.Snapshot()) out.push_back(def.owner + ":" + def.id);
    return out;
  }
  Error Register(std::string_view owner, const std::string& src) {
    return RegisterCatalog(*rt_, catalog_, kRegisterCtx, owner, src);
  }

  testsupport::TempDir dir_;
  std::unique_ptr<handle::Runtime> rt_;
  Catalog catalog_;
};

TEST_F(RegisterCatalogTest, AnOwnersRegistrationReplacesItsEntriesAndSurvivesItsFiles) {
  const std::string a = dir_.Join("a");
  ContributedEntry(a, "x", "a.x");
  ContributedEntry(a, "y", "a.y");
  PLUVO_ASSERT_OK(Register("a", a));
  EXPECT_EQ(Listed(), (std::vector<std::string>{":builtin", "a:x", "a:y"}));

  const std::string a2 = dir_.Join("a2");
  ContributedEntry(a2, "x", "a.x", "Tool Two");
  PLUVO_ASSERT_OK(Register("a", a2));
  EXPECT_EQ(Listed(), (std::vector<std::string>{":builtin", "a:x"}));
  Result<Definition> x = catalog_.Find("x");
  PLUVO_ASSERT_OK(x);
  EXPECT_EQ(x->name, "Tool Two");
  ASSERT_NE(x->snapshot, nullptr);
  EXPECT_EQ(x->source, x->snapshot->dir());
  EXPECT_NE(x->source, a2);

  // The entry reads its snapshot, not the owner's directory.
  fs::remove_all(a2);
  EXPECT_EQ(ReadCopy(x->source + "/x/adapter.json"),
            R"({"services":{"web":{"command":{"executable":"serve"}}}})");
  Result<std::vector<CatalogProject>> listed = ListCatalogProjects(*rt_, catalog_, kRegisterCtx);
  PLUVO_ASSERT_OK(listed);
  EXPECT_EQ(listed->size(), 2u);

  // Owners are compared exactly: " a" is another owner, whose x clashes with a's.
  const std::string other = dir_.Join("other");
  ContributedEntry(other, "z", "z.rt");
  PLUVO_ASSERT_OK(Register(" a", other));
  EXPECT_EQ(Listed(), (std::vector<std::string>{":builtin", "a:x", " a:z"}));
  PLUVO_ASSERT_OK(UnregisterCatalog(*rt_, catalog_, kRegisterCtx, "a"));
  EXPECT_EQ(Listed(), (std::vector<std::string>{":builtin", " a:z"}));
  PLUVO_ASSERT_OK(UnregisterCatalog(*rt_, catalog_, kRegisterCtx, "never-registered"));
  EXPECT_EQ(Listed(), (std::vector<std::string>{":builtin", " a:z"}));
}

TEST_F(RegisterCatalogTest, RefusalsLeaveEveryOwnersEntriesAsTheyWere) {
  const std::string a = dir_.Join("a");
  ContributedEntry(a, "x", "a.x");
  PLUVO_ASSERT_OK(Register("a", a));
  const std::vector<std::string> before = Listed();

  struct Case {
    const char* name;
    std::string owner;
    std::function<void(const std::string& src)> arrange;
    std::string want;
  };
  const std::string taken =
      "catalog or runtime project identity already belongs to another contribution: already "
      "exists";
  const Case cases[] = {
      {"another owner's id", "b", [](const std::string& s) { ContributedEntry(s, "x", "b.x"); },
       taken},
      {"another owner's runtime project id", "b",
       [](const std::string& s) { ContributedEntry(s, "w", "a.x"); }, taken},
      {"the configured catalog's id", "b",
       [](const std::string& s) { ContributedEntry(s, "builtin", "b.builtin"); }, taken},
      {"one runtime project id twice", "b",
       [](const std::string& s) {
         ContributedEntry(s, "v", "b.same");
         ContributedEntry(s, "w", "b.same");
       },
       taken},
      {"65 entries", "b",
       [](const std::string& s) {
         for (int i = 0; i < 65; ++i)
           ContributedEntry(s, "e" + std::to_string(i), "b.e" + std::to_string(i));
       },
       "catalog contribution must contain one to 64 projects"},
      {"no entry", "b", [](const std::string& s) { WriteContribution(s + "/README", "x"); },
       "catalog contribution must contain one to 64 projects"},
      {"a link", "b",
       [](const std::string& s) {
         ContributedEntry(s, "w", "b.w");
         fs::create_symlink("adapter.json", s + "/w/link.json");
       },
       "unsafe catalog resource"},
      {"a blank owner", " \t", [](const std::string& s) { ContributedEntry(s, "w", "b.w"); },
       "catalog owner and source are required"},
      {"an owner of 101 bytes", std::string(101, 'o'),
       [](const std::string& s) { ContributedEntry(s, "w", "b.w"); },
       "catalog owner and source are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir_.Join(std::string("case-") + std::to_string(&c - cases));
    fs::create_directories(src);
    c.arrange(src);
    Error err = Register(c.owner, src);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(Listed(), before);
  }
  const std::string owner100(100, 'o');
  ContributedEntry(dir_.Join("long"), "w", "b.w");
  PLUVO_EXPECT_OK(Register(owner100, dir_.Join("long")));
  Error no_owner = UnregisterCatalog(*rt_, catalog_, kRegisterCtx, "");
  ASSERT_TRUE(no_owner);
  EXPECT_EQ(no_owner.Message(), "catalog owner required");
  Error no_source = Register("b", "");
  ASSERT_TRUE(no_source);
  EXPECT_EQ(no_source.Message(), "catalog owner and source are required");
}

TEST_F(RegisterCatalogTest, AClosedRuntimeTakesNoContribution) {
  ContributedEntry(dir_.Join("a"), "x", "a.x");
  PLUVO_ASSERT_OK(rt_->Close());
  EXPECT_TRUE(Is(Register("a", dir_.Join("a")), ErrCanceled()));
  EXPECT_TRUE(Is(UnregisterCatalog(*rt_, catalog_, kRegisterCtx, "a"), ErrCanceled()));
  EXPECT_EQ(Listed(), std::vector<std::string>{":builtin"});
}

}  // namespace
}  // namespace pluvo::runtime::catalog
