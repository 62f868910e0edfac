/*
 * Exercises ConfinedRoot on a real directory tree in which the confined root sits beside an
 * outside directory holding a secret file. The fixture picks the way of resolution, builds both
 * directories and opens the root; the tests then act through the root and check much of the result
 * by plain paths, so that a mistake in the class cannot hide itself. Two hooks from the internal
 * namespace, one forcing the walk and one observing directory flushes, change state of the whole
 * process, so each must be put back after use. The descriptor test forks, because it lowers a
 * limit that holds for its whole process.
 */
#include "packages/base/confined_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/sys_error.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo {
namespace {

namespace fs = std::filesystem;

// Reads by plain path, without ConfinedRoot. A file that cannot be opened gives "", so comparing
// with a non-empty text also proves that the file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every case runs twice: through openat2 and through the openat walk used where the
// kernel lacks it.
class ConfinedRootTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    internal::ForceOpenatWalkForTesting(GetParam());
    base_ = temp_.path();
    dir_ = base_ + "/root";
    outside_ = base_ + "/outside";
    fs::create_directories(dir_);
    fs::create_directories(outside_);
    std::ofstream(outside_ + "/secret") << "secret";
    auto root = ConfinedRoot::Open(dir_);
    PLUVO_ASSERT_OK(root);
    root_.emplace(std::move(*root));
  }
  // The switch is a global of the library, not part of the root; left on, it would carry over into
  // later tests in the same process.
  void TearDown() override { internal::ForceOpenatWalkForTesting(false); }
  ConfinedRoot& root() { return *root_; }

  // Members are destroyed in reverse order, so root_ closes its descriptor before temp_ is
  // destroyed.
  testsupport::TempDir temp_{"confined"};
  std::string base_, dir_, outside_;
  // Optional because ConfinedRoot has no default constructor: there is nothing to hold until Open
  // succeeds in SetUp.
  std::optional<ConfinedRoot> root_;
};

// The parameter goes straight to ForceOpenatWalkForTesting. With false, the library still falls
// back to the walk when the kernel answers ENOSYS, so a test named Openat2 does not prove that
// openat2 ran.
INSTANTIATE_TEST_SUITE_P(Resolution, ConfinedRootTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

TEST_P(ConfinedRootTest, WritesReadsListsAndRemoves) {
  // The trailing "/./" adds only a "." and an empty element, both skipped, so this creates just
  // docs and docs/drafts.
  PLUVO_ASSERT_OK(root().MkdirAll("docs/drafts/./", 0700));
  PLUVO_ASSERT_OK(root().MkdirAll("docs/drafts", 0700));  // existing is fine
  PLUVO_ASSERT_OK(root().WriteFile("docs/drafts/a.md", "first", 0640));
  PLUVO_ASSERT_OK(root().WriteFile("docs//drafts/a.md", "second", 0640));
  PLUVO_ASSERT_OK(root().WriteFile("docs/b.txt", "b"));
  EXPECT_EQ(Slurp(dir_ + "/docs/drafts/a.md"), "second");
  // The exact mode can be expected whatever the umask, because WriteFile sets it with fchmod
  // instead of relying on the mode given at creation.
  EXPECT_EQ(fs::status(dir_ + "/docs/drafts/a.md").permissions() & fs::perms::all, fs::perms(0640));

  auto back = root().ReadFile("docs/drafts/a.md", 100);
  PLUVO_ASSERT_OK(back);
  EXPECT_EQ(*back, "second");

  auto st = root().Stat("docs/drafts");
  PLUVO_ASSERT_OK(st);
  EXPECT_TRUE(S_ISDIR(st->st_mode));
  EXPECT_TRUE(S_ISDIR(root().Stat(".")->st_mode));

  auto entries = root().ReadDir("docs");
  PLUVO_ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 2u);  // no temporary files were left behind
  EXPECT_EQ((*entries)[0].name, "b.txt");
  EXPECT_EQ((*entries)[0].type, FileType::kRegular);
  EXPECT_EQ((*entries)[1].name, "drafts");
  EXPECT_EQ((*entries)[1].type, FileType::kDirectory);

  {
    auto fd = root().Create("docs/c.bin", 0600);
    PLUVO_ASSERT_OK(fd);
    ASSERT_EQ(::write(fd->get(), "xyz", 3), 3);
  }
  EXPECT_EQ(*root().ReadFile("docs/c.bin", 3), "xyz");

  // Remove first tries to unlink a file, gets EISDIR, then tries to remove a directory; that
  // second attempt yields ENOTEMPTY.
  Error not_empty = root().Remove("docs");
  EXPECT_TRUE(HasErrno(not_empty, ENOTEMPTY)) << not_empty.Message();
  PLUVO_ASSERT_OK(root().Remove("docs/b.txt"));
  PLUVO_ASSERT_OK(root().RemoveAll("docs"));
  EXPECT_FALSE(fs::exists(dir_ + "/docs"));
  PLUVO_EXPECT_OK(root().RemoveAll("docs"));  // already gone
  // Here resolving the parent already fails. RemoveAll turns a not-exist error from that step into
  // success too.
  PLUVO_EXPECT_OK(root().RemoveAll("no/such/parent"));

  Result<struct stat> missing = root().Stat("docs");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST_P(ConfinedRootTest, RefusesNamesThatLeaveTheRoot) {
  struct Case {
    std::string name;
    const Error* reason;
  } cases[] = {
      {"..", &kErrPathEscapesRoot},
      {"../outside/secret", &kErrPathEscapesRoot},
      {"a/../../outside/secret", &kErrPathEscapesRoot},
      {"a/..", &kErrPathEscapesRoot},  // even one that would stay inside
      {"/etc/passwd", &kErrAbsolutePathInRoot},
      {"//x", &kErrAbsolutePathInRoot},
      {"", &kErrInvalidRootPath},
      {std::string("a\0b", 3), &kErrInvalidRootPath},
  };
  // With "a" present, "a/.." would lead back to the root itself if it were resolved. The refusal
  // comes from the text of the name, before the file system is consulted.
  PLUVO_ASSERT_OK(root().MkdirAll("a"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // MkdirAll gets a longer name so that the bad part is not its last element. The empty name
    // stays as it is: "" + "/sub" would be absolute and be refused for another reason.
    Error errs[] = {
        root().OpenRead(c.name).error(),
        root().Stat(c.name).error(),
        root().ReadFile(c.name, 10).error(),
        root().WriteFile(c.name, "x"),
        root().Mkdir(c.name),
        root().MkdirAll(c.name.empty() ? c.name : c.name + "/sub"),
        root().Remove(c.name),
        root().RemoveAll(c.name),
        root().ReadDir(c.name).error(),
        root().OpenRoot(c.name).error(),
    };
    for (const Error& err : errs) {
      EXPECT_TRUE(Is(err, *c.reason)) << err.Message();
    }
  }
  EXPECT_EQ(root().OpenRead("../x").error().Message(), "open \"../x\": path escapes from its root");
  EXPECT_EQ(Slurp(outside_ + "/secret"), "secret");
  // RemoveAll("a/..") was among the calls above, so a surviving "a" shows that it removed nothing.
  EXPECT_TRUE(fs::exists(dir_ + "/a"));
}

TEST_P(ConfinedRootTest, RefusesSymlinksPlantedInsideTheTree) {
  fs::create_directories(dir_ + "/inner");
  fs::create_directory_symlink(outside_, dir_ + "/escape");       // a directory outside
  fs::create_symlink(outside_ + "/secret", dir_ + "/file-link");  // a file outside
  fs::create_directory_symlink("inner", dir_ + "/inner-link");    // even one inside
  fs::create_symlink("missing", dir_ + "/dangling");

  // The names cover a link as a parent and as the last element. "escape/new" and "dangling" have
  // no existing target, so following either link while creating would leave a new file, which the
  // checks below look for.
  for (const std::string name :
       {"escape/secret", "escape/new", "file-link", "inner-link", "inner-link/x", "dangling"}) {
    SCOPED_TRACE(name);
    Error errs[] = {
        root().OpenRead(name).error(),
        root().Stat(name).error(),
        root().ReadFile(name, 100).error(),
        root().WriteFile(name, "pwned"),
        root().OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC).error(),
        root().MkdirAll(name + "/deeper"),
        root().ReadDir(name).error(),
        root().OpenRoot(name).error(),
    };
    // Opening a link with O_NOFOLLOW can fail with ELOOP or, when a directory is asked for,
    // ENOTDIR. OpenFailure looks at the element again, so both end in the same reason.
    for (const Error& err : errs) {
      EXPECT_TRUE(Is(err, kErrSymlinkInRoot)) << err.Message();
    }
  }
  EXPECT_EQ(root().Stat("escape/secret").error().Message(),
            "stat \"escape/secret\": symbolic link not allowed below a root");
  EXPECT_EQ(Slurp(outside_ + "/secret"), "secret");
  EXPECT_FALSE(fs::exists(outside_ + "/new"));
  EXPECT_FALSE(fs::exists(outside_ + "/deeper"));
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/file-link"));  // the write did not replace the link

  // Listing shows links for what they are.
  auto entries = root().ReadDir(".");
  PLUVO_ASSERT_OK(entries);
  for (const DirEntry& e : *entries) {
    if (e.name == "inner") continue;
    EXPECT_EQ(e.type, FileType::kSymlink) << e.name;
  }

  // Removing a tree that holds a link to the outside removes the link only.
  fs::create_directories(dir_ + "/tree/sub");
  fs::create_directory_symlink(outside_, dir_ + "/tree/sub/out");
  PLUVO_ASSERT_OK(root().RemoveAll("tree"));
  EXPECT_FALSE(fs::exists(dir_ + "/tree"));
  EXPECT_EQ(Slurp(outside_ + "/secret"), "secret");
  // A link as the name itself is removed as a link; its target stays.
  PLUVO_ASSERT_OK(root().Remove("file-link"));
  EXPECT_TRUE(fs::exists(outside_ + "/secret"));
  // But not through a link on the way.
  EXPECT_TRUE(Is(root().Remove("escape/secret"), kErrSymlinkInRoot));
  // The parent "escape" is refused as a link, which is not a not-exist error, so RemoveAll must
  // report it and not count it as success.
  EXPECT_TRUE(Is(root().RemoveAll("escape/secret"), kErrSymlinkInRoot));
  EXPECT_TRUE(fs::exists(outside_ + "/secret"));
}

TEST_P(ConfinedRootTest, SubRootStaysConfined) {
  PLUVO_ASSERT_OK(root().MkdirAll("p/q"));
  auto sub = root().OpenRoot("p");
  PLUVO_ASSERT_OK(sub);
  EXPECT_EQ(sub->Name(), dir_ + "/p");
  PLUVO_ASSERT_OK(sub->WriteFile("q/x", "1"));
  EXPECT_EQ(Slurp(dir_ + "/p/q/x"), "1");
  // The name would lead back to a file inside the sub-root, yet any ".." is refused.
  EXPECT_TRUE(Is(sub->OpenRead("../p/q/x").error(), kErrPathEscapesRoot));
  // Renaming the sub-root's directory does not lead its paths anywhere else.
  fs::rename(dir_ + "/p", dir_ + "/moved");
  // The sub-root holds a descriptor of the directory, which follows it through the rename; the
  // path it was opened by no longer exists.
  EXPECT_EQ(*sub->ReadFile("q/x", 10), "1");
}

TEST_P(ConfinedRootTest, RootListingThroughItsOwnDescriptorMatchesReadDir) {
  // More entries than one read of the kernel's listing returns, of every kind.
  for (int i = 0; i < 400; ++i) {
    // Each name has 50 to 52 bytes and takes a 72-byte record, so 400 of them need 28,800 bytes.
    // ReadRootDir's buffer holds 16,384, so it has to loop.
    std::ofstream(dir_ + "/file-with-a-rather-long-name-to-fill-the-listing-" + std::to_string(i))
        << i;
  }
  fs::create_directories(dir_ + "/sub");
  fs::create_symlink(outside_ + "/secret", dir_ + "/link");
  ::mkfifo((dir_ + "/pipe").c_str(), 0600);
  auto want = root().ReadDir(".");
  PLUVO_ASSERT_OK(want);
  ASSERT_EQ(want->size(), 403u);
  // Twice: the second listing starts from the beginning again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto got = root().ReadRootDir();
    PLUVO_ASSERT_OK(got);
    ASSERT_EQ(got->size(), want->size());
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].name, (*want)[i].name);
      EXPECT_EQ((*got)[i].type, (*want)[i].type) << (*got)[i].name;
    }
  }
}

TEST_P(ConfinedRootTest, ListingsAreInByteOrderOfTheNames) {
  struct Case {
    std::string what;
    std::vector<std::string> names;
  };
  // SortByName compares the 8 bytes past the shared prefix first. In the second case "project-" is
  // shared and the names ending in "0b" and "0a" both continue with "00010000", so their keys tie
  // and the whole names decide. In the third, the names with 8, 9 and 12 letters "a" tie in the
  // same way.
  const std::vector<Case> cases = {
      {"no shared prefix, bytes above 0x7f, names that begin others",
       {"b", "a", "ab", "aa", "abc", "Z", "~", "a.b", "\xc3\xa9t\xc3\xa9", "\xc3\xa9", "0"}},
      {"a shared prefix, names equal in the 8 bytes past it",
       {"project-0001", "project-0001x", "project-00010000000000b", "project-00010000000000a",
        "project-0002", "project-000", "project-\xff", "project-0001000"}},
      {"every name past the prefix a prefix of the next",
       {"same-aaaaaaaaaaaa", "same-a", "same-aaaaaaaa", "same-", "same-aaaaaaaaa", "same-aa"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sub = "case-" + std::to_string(&c - cases.data());
    PLUVO_ASSERT_OK(root().MkdirAll(sub, 0700));
    for (const std::string& name : c.names) std::ofstream(dir_ + "/" + sub + "/" + name) << "x";
    std::vector<std::string> want = c.names;
    std::sort(want.begin(), want.end());
    auto listed = root().ReadDir(sub);
    PLUVO_ASSERT_OK(listed);
    // ReadRootDir lists only its own root, so checking it on this directory needs a root opened
    // there.
    auto inner = root().OpenRoot(sub);
    PLUVO_ASSERT_OK(inner);
    auto own = inner->ReadRootDir();
    PLUVO_ASSERT_OK(own);
    for (const auto* got : {&*listed, &*own}) {
      std::vector<std::string> names;
      for (const DirEntry& e : *got) names.push_back(e.name);
      EXPECT_EQ(names, want);
    }
  }
}

TEST_P(ConfinedRootTest, ReadFileIsBoundedAndRegularOnly) {
  PLUVO_ASSERT_OK(root().WriteFile("big", std::string(1000, 'x')));
  // The size from fstat, 1000, is already above 999, so this is refused before any byte is read.
  EXPECT_TRUE(Is(root().ReadFile("big", 999).error(), kErrFileTooLarge));
  // At exactly the limit the buffer fills at 1000 bytes and grows to 1001. The next read finds the
  // end of the file, so the content is accepted.
  EXPECT_EQ(root().ReadFile("big", 1000)->size(), 1000u);
  PLUVO_ASSERT_OK(root().WriteFile("empty", ""));
  EXPECT_EQ(*root().ReadFile("empty", 0), "");
  // The largest limit stands for "no limit": the content comes back whole, not zeroed.
  auto unbounded = root().ReadFile("big", std::numeric_limits<size_t>::max());
  PLUVO_ASSERT_OK(unbounded);
  // One more than this limit would wrap to 0, shrinking the full buffer to nothing and then
  // refilling it with zero bytes. ReadFile therefore keeps its probe size at the limit.
  EXPECT_EQ(*unbounded, std::string(1000, 'x'));

  ASSERT_EQ(::mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  // A pipe without a writer would block a plain read forever.
  EXPECT_TRUE(Is(root().ReadFile("pipe", 10).error(), kErrNotRegularFile));
  EXPECT_TRUE(Is(root().ReadFile(".", 10).error(), kErrNotRegularFile));
}

TEST_P(ConfinedRootTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  PLUVO_ASSERT_OK(root().WriteFile("keep", "old"));
  PLUVO_ASSERT_OK(root().Mkdir("dir"));
  PLUVO_ASSERT_OK(root().WriteFile("dir/inside", "x"));
  // The directory is noticed before a temporary file is created, so there is nothing to clean up.
  Error over_dir = root().WriteFile("dir", "new");
  EXPECT_TRUE(HasErrno(over_dir, EISDIR)) << over_dir.Message();
  Error no_parent = root().WriteFile("nope/file", "new");
  EXPECT_TRUE(IsNotExist(no_parent)) << no_parent.Message();
  EXPECT_FALSE(fs::exists(dir_ + "/nope"));

  // A read-only parent makes the temporary file impossible; the old one stays.
  if (::geteuid() != 0) {
    // Replacing a file needs write permission on its directory, not on the file. Root ignores
    // these bits, hence the check of the user above.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(root().WriteFile("keep", "new").ok());
    fs::permissions(dir_, fs::perms::owner_all);
  }
  EXPECT_EQ(Slurp(dir_ + "/keep"), "old");
  auto entries = root().ReadDir(".");
  PLUVO_ASSERT_OK(entries);
  EXPECT_EQ(entries->size(), 2u);
}

TEST_P(ConfinedRootTest, WriteFlushesTheParentDirectoryAfterTheRename) {
  struct Case {
    std::string name, parent, file;
  } cases[] = {
      {"file at the root", ".", "state.json"},
      // Its directory is resolved to a descriptor that cannot be flushed itself.
      {"file two levels down", "docs/drafts", "a.md"},
  };
  PLUVO_ASSERT_OK(root().MkdirAll("docs/drafts"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.parent == "." ? c.file : c.parent + "/" + c.file;
    // Written before the observer is set, so its flush is not counted.
    PLUVO_ASSERT_OK(root().WriteFile(name, "old"));
    // Which directory each flush reached, and what the file held then: the flush must
    // follow the rename.
    struct Flush {
      dev_t dev;
      ino_t ino;
      std::string content;
    };
    std::vector<Flush> flushes;
    // The callback runs inside WriteFile with the observer's mutex held, so it must not set or
    // clear the observer itself.
    internal::ObserveDirSyncsForTesting([&](int dir_fd) {
      struct stat st {};
      ASSERT_EQ(::fstat(dir_fd, &st), 0);
      std::string content;
      int fd = ::openat(dir_fd, c.file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        char buf[16];
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n > 0) content.assign(buf, static_cast<size_t>(n));
        ::close(fd);
      }
      flushes.push_back({st.st_dev, st.st_ino, content});
    });
    Error err = root().WriteFile(name, "new");
    // Cleared before the assertion, which may leave the test early: the callback refers to locals
    // of this loop round.
    internal::ObserveDirSyncsForTesting(nullptr);
    PLUVO_ASSERT_OK(err);

    struct stat parent {};
    ASSERT_EQ(::stat((dir_ + "/" + c.parent).c_str(), &parent), 0);
    ASSERT_EQ(flushes.size(), 1u);
    // Device and inode identify the directory itself, whatever path or descriptor led to it.
    EXPECT_EQ(flushes[0].dev, parent.st_dev);
    EXPECT_EQ(flushes[0].ino, parent.st_ino);
    EXPECT_EQ(flushes[0].content, "new");
  }
}

// The lowest descriptor number free now.
int LowestFreeDescriptor() {
  // dup takes the lowest free number. It gives -1 when none is left under the limit, which the
  // child below then sees as a leak.
  int fd = ::dup(0);
  if (fd >= 0) ::close(fd);
  return fd;
}

TEST_P(ConfinedRootTest, FailedRemoveAllGivesBackItsDescriptors) {
  PLUVO_ASSERT_OK(root().MkdirAll("tree/inner", 0700));
  // In a child process that may hold only one more descriptor: opening "tree" takes it,
  // so listing the directory fails, and the descriptor must be closed again.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int free_fd = LowestFreeDescriptor();
    // The limit is one above the highest number allowed: with 7 free, a limit of 8 permits 7 and
    // nothing more. RemoveTree opens "tree" as 7, and duplicating it for the listing then fails.
    struct rlimit limit {
      static_cast<rlim_t>(free_fd + 1), static_cast<rlim_t>(free_fd + 1)
    };
    // The child leaves through _exit so that it does not run the fixture's destructors on the
    // directory it shares with the parent.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    if (!root().RemoveAll("tree")) ::_exit(1);
    ::_exit(LowestFreeDescriptor() == free_fd ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: RemoveAll did not fail, 2: a descriptor leaked";
  EXPECT_TRUE(fs::exists(dir_ + "/tree/inner"));
}

// Not parameterized, since Open uses neither way of resolution; it opens the given path directly.
TEST(ConfinedRootOpenTest, MissingRootIsNotExist) {
  auto root = ConfinedRoot::Open("/nonexistent-confined-root-dir");
  ASSERT_FALSE(root.ok());
  EXPECT_TRUE(IsNotExist(root.error()));
  EXPECT_TRUE(Is(ConfinedRoot::Open("").error(), kErrInvalidRootPath));
}

}  // namespace
}  // namespace pluvo
