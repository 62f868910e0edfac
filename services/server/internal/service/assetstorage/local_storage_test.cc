// The local store and local file leases against real files in a private directory.
#include "services/server/internal/service/assetstorage/local_storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "packages/base/sys_error.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/platform/fsutil/fsutil_test_util.h"
#include "services/server/internal/service/assetstorage/acquire.h"

namespace pluvo::service::assetstorage {
namespace {

namespace fs = std::filesystem;
namespace testutil = platform::fsutil::testutil;

using testutil::ModeOf;
using testutil::Slurp;
using testutil::WriteText;

// length bytes of 'x', made as they are read.
class RepeatReader final : public ReadSeeker {
 public:
  explicit RepeatReader(int64_t length) : left_(length) {}
  // Hands out at most left_ bytes and then 0, the end of the stream: with 10 left and a buffer of
  // 8, the reads give 8, 2 and 0. The minimum is taken in int64_t so that a large left_ is not cut
  // short on its way to size_t.
  Result<size_t> Read(char* buffer, size_t size) override {
    size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(size)));
    std::memset(buffer, 'x', n);
    left_ -= static_cast<int64_t>(n);
    return n;
  }
  // Required by ReadSeeker. The tests hand this reader out as a plain Reader, which has no way to
  // seek.
  Error Seek(int64_t) override { return Error("not seekable here"); }

 private:
  int64_t left_;
};

// Ends its context once the first bytes were read.
class CancellingReader final : public ReadSeeker {
 public:
  explicit CancellingReader(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  // Cancels before it returns, so the caller receives good bytes together with an ended context.
  // With a non-empty buffer it never reports the end of the stream; a copy has to stop because of
  // the context or the declared size.
  Result<size_t> Read(char* buffer, size_t size) override {
    cancel_();
    std::memset(buffer, 'c', std::min<size_t>(size, 4));
    return std::min<size_t>(size, 4);
  }
  Error Seek(int64_t) override { return Error(); }

 private:
  CancelFunc cancel_;
};

// A cloud store as Acquire sees one: only Open answers, with a stream of the given bytes.
class StreamingStore final : public AssetStorage {
 public:
  // make is called once per Open, so one store can serve several acquisitions, each from the start
  // of a new stream.
  explicit StreamingStore(std::function<std::unique_ptr<Reader>()> make) : make_(std::move(make)) {}

  Result<std::string> AccessURL(const Context&, const domain::AssetObject&, std::string_view,
                                std::string_view) const override {
    return std::string();
  }
  std::string Backend() const override { return "s3"; }
  Result<std::string> LocalPath(const domain::AssetObject&) const override {
    return ErrCloudAssetNeedsLease;
  }
  // The stream keeps the address of closes, so the store must outlive the streams it gave out.
  Result<std::unique_ptr<ReadCloser>> Open(const Context&,
                                           const domain::AssetObject&) const override {
    ++opens;
    return std::unique_ptr<ReadCloser>(std::make_unique<Stream>(make_(), &closes));
  }
  Error Put(const Context&, const domain::AssetObject&, ReadSeeker&, int64_t,
            std::string_view) const override {
    return Error("read only");
  }
  // The "assets/" prefix stands in for a configured one: "a/b" becomes "assets/a/b".
  domain::AssetObject Reference(std::string_view key) const override {
    return {.backend = "s3", .bucket = "media", .key = "assets/" + std::string(key)};
  }
  Error Remove(const Context&, const domain::AssetObject&) const override {
    return Error("read only");
  }

  // Mutable because Open is const in the interface.
  mutable int opens = 0;
  mutable int closes = 0;

 private:
  class Stream final : public ReadCloser {
   public:
    Stream(std::unique_ptr<Reader> in, int* closes) : in_(std::move(in)), closes_(closes) {}
    Result<size_t> Read(char* buffer, size_t size) override { return in_->Read(buffer, size); }
    Error Close() override {
      // Counts calls rather than streams, so a stream closed twice makes closes larger than opens.
      ++*closes_;
      return Error();
    }

   private:
    std::unique_ptr<Reader> in_;
    int* closes_;
  };

  std::function<std::unique_ptr<Reader>()> make_;
};

// Gives each test a store rooted at "workspace" and a separate "tmp" beside it. Keeping them apart
// lets RootEntries and TempEntries show what an operation left in the store and what it left among
// the temporary files.
class LocalStorageTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    // Has to run first: Path() builds on the directory the base class prepares.
    TempDirTest::SetUp();
    fs::create_directories(Path("workspace"));
    fs::create_directories(Path("tmp"));
    // Leases of cloud objects are made here, where the test can see what is left.
    ::setenv("TMPDIR", Path("tmp").c_str(), 1);
    // The root is known only now, so the store built with the fixture is replaced here.
    store_ = Local(Path("workspace"));
  }
  // TMPDIR belongs to the whole process; it is cleared so that a later test does not stage files
  // in this test's directory.
  void TearDown() override {
    ::unsetenv("TMPDIR");
    TempDirTest::TearDown();
  }

  // size is what the caller declares and is passed on unchecked, which lets a test state a length
  // that differs from the text.
  Error PutText(const std::string& key, const std::string& text, int64_t size) {
    StringReader body(text);
    return store_.Put(Context::Background(), store_.Reference(key), body, size, "text/plain");
  }
  // Everything below the store's root, directories included, sorted.
  std::vector<std::string> RootEntries() const {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ + "/workspace")) {
      // Cuts off dir_ and the slash after it: with dir_ "/t/x", "/t/x/workspace/a" loses 5
      // characters and becomes "workspace/a".
      paths.push_back(entry.path().string().substr(dir_.size() + 1));
    }
    // Directory iteration has no fixed order, and the tests compare whole lists.
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  // Returns a value, so ASSERT macros cannot be used here. If staging fails, the test is marked
  // failed and goes on with a StagedFile that holds no descriptor.
  StagedFile Staged(const std::string& text) {
    Result<StagedFile> file = store_.Stage();
    EXPECT_TRUE(file.ok()) << file.error().Message();
    if (!file.ok()) return StagedFile(UniqueFd(), false);
    PLUVO_EXPECT_OK(file->Write(text));
    return std::move(*file);
  }
  std::vector<std::string> TempEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_ + "/tmp")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  Local store_{""};
};

TEST_F(LocalStorageTest, PutStoresExactlyTheDeclaredBytesPrivately) {
  PLUVO_ASSERT_OK(PutText("library/ab/one.txt", "0123456789", 10));
  EXPECT_EQ(Slurp(Path("workspace/library/ab/one.txt")), "0123456789");
  EXPECT_EQ(ModeOf(Path("workspace/library/ab/one.txt")), 0600u);
  EXPECT_EQ(ModeOf(Path("workspace/library")), 0700u);
  EXPECT_EQ(ModeOf(Path("workspace/library/ab")), 0700u);

  Result<std::unique_ptr<ReadCloser>> in =
      store_.Open(Context::Background(), store_.Reference("library/ab/one.txt"));
  PLUVO_ASSERT_OK(in);
  char buffer[32];
  // A single read is expected to return the whole text. The buffer has room for 32 bytes, so bytes
  // stored beyond the 10 declared would show up in the comparison.
  Result<size_t> n = (*in)->Read(buffer, sizeof buffer);
  PLUVO_ASSERT_OK(n);
  EXPECT_EQ(std::string(buffer, *n), "0123456789");
  PLUVO_EXPECT_OK((*in)->Close());

  EXPECT_THAT(store_.LocalPath(store_.Reference("library/ab/one.txt")),
              testsupport::IsOkAndHolds(Path("workspace/library/ab/one.txt")));
  EXPECT_THAT(store_.AccessURL(Context::Background(), store_.Reference("library/ab/one.txt"),
                               "text/plain", "inline"),
              testsupport::IsOkAndHolds(std::string()));

  PLUVO_ASSERT_OK(store_.Remove(Context::Background(), store_.Reference("library/ab/one.txt")));
  EXPECT_FALSE(fs::exists(Path("workspace/library/ab/one.txt")));
}

// The cases share one key on purpose: creation is exclusive, so a file left behind by one case
// would make the next fail with an "exists" error instead of the size mismatch.
TEST_F(LocalStorageTest, FailedPutsLeaveNoFileAndNeverReplaceOne) {
  struct Case {
    const char* name;
    std::string text;
    int64_t declared;
  };
  // The text has 10 bytes. For the declared 9, Put must notice the extra byte and fail, not store
  // the first 9.
  const Case cases[] = {
      {"shorter than declared", "0123456789", 11},
      {"longer than declared", "0123456789", 9},
      {"negative size", "0123456789", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = PutText("library/short.txt", c.text, c.declared);
    EXPECT_TRUE(Is(err, ErrAssetSizeMismatch)) << err.Message();
    EXPECT_EQ(err.Message(), "asset size mismatch");
    EXPECT_FALSE(fs::exists(Path("workspace/library/short.txt")));
  }

  // Both texts have 5 bytes and declare 5, so the existing file is the sole reason for the second
  // Put to fail.
  PLUVO_ASSERT_OK(PutText("library/kept.txt", "first", 5));
  Error again = PutText("library/kept.txt", "other", 5);
  EXPECT_TRUE(IsExist(again)) << again.Message();
  EXPECT_EQ(Slurp(Path("workspace/library/kept.txt")), "first");

  auto [ctx, cancel] = WithCancel(Context::Background());
  // 8 bytes are declared and a read yields at most 4, so the context ends with the copy still
  // incomplete. The error must be the cancellation, not a size mismatch.
  CancellingReader body(cancel);
  Error cancelled = store_.Put(ctx, store_.Reference("library/cancelled.bin"), body, 8, "");
  EXPECT_TRUE(Is(cancelled, ErrCanceled())) << cancelled.Message();
  EXPECT_FALSE(fs::exists(Path("workspace/library/cancelled.bin")));
}

TEST_F(LocalStorageTest, AStagedFileBecomesItsObjectWithoutACopy) {
  // 3 << 20 is 3145728 bytes.
  const std::string bytes(3 << 20, 's');
  StagedFile file = Staged(bytes);
  // Nothing below the root shows the file while it is written.
  EXPECT_EQ(RootEntries(), std::vector<std::string>());
  struct stat staged {};
  // The file has no name yet, so its inode is taken through the descriptor, before PutStaged gives
  // it one.
  ASSERT_EQ(::fstat(file.fd(), &staged), 0);

  PLUVO_ASSERT_OK(store_.PutStaged(Context::Background(), store_.Reference("library/ab/one.bin"),
                                   file, static_cast<int64_t>(bytes.size()), "video/mp4"));
  struct stat stored {};
  ASSERT_EQ(::stat(Path("workspace/library/ab/one.bin").c_str(), &stored), 0);
  // The same inode shows that the staged file itself was linked in, and a link count of 1 that the
  // object's key is its sole name. This needs a file system that can make nameless files;
  // elsewhere PutStaged copies and the inode differs.
  EXPECT_EQ(stored.st_ino, staged.st_ino);
  EXPECT_EQ(stored.st_nlink, 1u);
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(Slurp(Path("workspace/library/ab/one.bin")) == bytes);
  EXPECT_EQ(ModeOf(Path("workspace/library/ab/one.bin")), 0600u);
  EXPECT_EQ(ModeOf(Path("workspace/library/ab")), 0700u);
  EXPECT_EQ(RootEntries(), (std::vector<std::string>{"workspace/library", "workspace/library/ab",
                                                     "workspace/library/ab/one.bin"}));
}

// Compares the full listing of the root before and after each failure. The kept object is stored
// first, so "library" already exists and a parent directory made on the way cannot be mistaken for
// a leftover.
TEST_F(LocalStorageTest, FailedStagedPutsStoreNothingAndNeverReplaceAnObject) {
  PLUVO_ASSERT_OK(PutText("library/kept.txt", "first", 5));
  const std::vector<std::string> before = RootEntries();
  auto [cancelled, cancel] = WithCancel(Context::Background());
  // The context has ended before PutStaged is called, unlike the cancelled Put above, which loses
  // its context in the middle of the copy.
  cancel();
  struct Case {
    const char* name;
    Context ctx;
    domain::AssetObject object;
    int64_t declared;
    Error want;
  };
  // The staged text has 10 bytes. The first two cases miss that by one either way; the last two
  // declare it correctly, so only the context or the key can be the cause of the error.
  const Case cases[] = {
      {"shorter than declared", Context::Background(), store_.Reference("library/new.txt"), 11,
       ErrAssetSizeMismatch},
      {"longer than declared", Context::Background(), store_.Reference("library/new.txt"), 9,
       ErrAssetSizeMismatch},
      {"ended context", cancelled, store_.Reference("library/new.txt"), 10, ErrCanceled()},
      {"unsafe key", Context::Background(), store_.Reference("library/../new.txt"), 10,
       ErrInvalidLocalAssetReference},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file per case keeps whatever a failed PutStaged did to its file away from the next
    // one.
    StagedFile file = Staged("0123456789");
    Error err = store_.PutStaged(c.ctx, c.object, file, c.declared, "text/plain");
    EXPECT_TRUE(Is(err, c.want)) << err.Message();
    EXPECT_EQ(RootEntries(), before);
  }
  StagedFile other = Staged("other");
  Error again = store_.PutStaged(Context::Background(), store_.Reference("library/kept.txt"), other,
                                 5, "text/plain");
  EXPECT_TRUE(IsExist(again)) << again.Message();
  EXPECT_EQ(Slurp(Path("workspace/library/kept.txt")), "first");
  EXPECT_EQ(RootEntries(), before);
}

// Covers two staged files that PutStaged has to copy: one marked as not linkable, and one from the
// Stage that StreamingStore inherits.
TEST_F(LocalStorageTest, StagedFilesThatCannotTakeANameAreCopied) {
  // A file removed by name (where no nameless one can be made) and the default staging of
  // a store that copies, as the object stores do.
  std::string name = Path("tmp/named-XXXXXX");
  // mkostemp writes the chosen name over the X's in the string, which is why it gets the writable
  // data() and why unlink can use name afterwards. Once unlinked, the bytes live on through the
  // descriptor alone.
  UniqueFd named(::mkostemp(name.data(), O_CLOEXEC));
  ASSERT_TRUE(named);
  ::unlink(name.c_str());
  StagedFile removed(std::move(named), /*linkable=*/false);
  PLUVO_ASSERT_OK(removed.Write("copied bytes"));
  // Used for its inherited Stage; nothing opens the store, so the factory never runs.
  StreamingStore cloud([] { return std::make_unique<StringReader>(""); });
  Result<StagedFile> default_staged = cloud.Stage();
  PLUVO_ASSERT_OK(default_staged);
  PLUVO_ASSERT_OK(default_staged->Write("cloud bytes"));
  EXPECT_TRUE(TempEntries().empty());

  PLUVO_ASSERT_OK(store_.PutStaged(Context::Background(), store_.Reference("library/copy.txt"),
                                   removed, 12, "text/plain"));
  EXPECT_EQ(Slurp(Path("workspace/library/copy.txt")), "copied bytes");
  struct stat staged {};
  struct stat stored {};
  ASSERT_EQ(::fstat(removed.fd(), &staged), 0);
  ASSERT_EQ(::stat(Path("workspace/library/copy.txt").c_str(), &stored), 0);
  // The reverse of the test without a copy: a different inode means the bytes were written to a
  // new file.
  EXPECT_NE(stored.st_ino, staged.st_ino);
  // The same staged file is put a second time, so an earlier copy must not use it up. It holds 12
  // bytes, and the declared 13 has to be refused.
  EXPECT_TRUE(Is(store_.PutStaged(Context::Background(), store_.Reference("library/short.txt"),
                                  removed, 13, "text/plain"),
                 ErrAssetSizeMismatch));
  EXPECT_FALSE(fs::exists(Path("workspace/library/short.txt")));
}

// Two kinds of refusal are kept apart. A malformed reference gives ErrInvalidLocalAssetReference,
// whatever is on disk; a well-formed one whose path meets a symbolic link gives
// ErrInvalidCatalogData.
TEST_F(LocalStorageTest, ObjectsAreConfinedToTheRoot) {
  WriteText(Path("outside/secret.txt"), "secret");
  WriteText(Path("workspace/library/file.txt"), "file");
  fs::create_directories(Path("workspace/library/dir"));
  fs::create_directory_symlink(Path("outside"), Path("workspace/out-link"));
  fs::create_directory_symlink(Path("workspace/library"), Path("workspace/in-link"));
  fs::create_directory_symlink(Path("workspace"), Path("workspace-link"));
  Local through_link(Path("workspace-link"));

  // The last two name a key that does exist in the workspace: a bucket or a foreign backend alone
  // makes the reference invalid for the local store.
  const domain::AssetObject kInvalid[] = {
      {.backend = "local", .key = "../x"},
      {.backend = "local", .key = "/etc/passwd"},
      {.backend = "local", .key = "library/.hidden"},
      {.backend = "local", .key = "library//a"},
      {.backend = "local", .key = ""},
      {.backend = "local", .bucket = "media", .key = "library/file.txt"},
      {.backend = "s3", .key = "library/file.txt"},
  };
  for (const domain::AssetObject& object : kInvalid) {
    SCOPED_TRACE(object.backend + " " + object.bucket + " " + object.key);
    StringReader body("x");
    Error put = store_.Put(Context::Background(), object, body, 1, "");
    EXPECT_TRUE(Is(put, ErrInvalidLocalAssetReference)) << put.Message();
    EXPECT_EQ(put.Message(), "invalid local asset reference");
    EXPECT_TRUE(Is(store_.LocalPath(object).error(), ErrInvalidLocalAssetReference));
    EXPECT_TRUE(
        Is(store_.Open(Context::Background(), object).error(), ErrInvalidLocalAssetReference));
    EXPECT_TRUE(Is(store_.Remove(Context::Background(), object), ErrInvalidLocalAssetReference));
  }

  struct Case {
    const char* name;
    const Local& store;
    std::string key;
  };
  // These keys are well formed and lead to existing files, so the links are what gets them
  // refused. A link that stays inside the root counts as well, and so does a root that is itself a
  // link.
  const Case kUnsafe[] = {
      {"link leading out", store_, "out-link/secret.txt"},
      {"link leading inside", store_, "in-link/file.txt"},
      {"root reached through a link", through_link, "library/file.txt"},
  };
  for (const Case& c : kUnsafe) {
    SCOPED_TRACE(c.name);
    const domain::AssetObject object = c.store.Reference(c.key);
    StringReader body("x");
    EXPECT_TRUE(
        Is(c.store.Put(Context::Background(), object, body, 1, ""), domain::ErrInvalidCatalogData));
    EXPECT_TRUE(Is(c.store.LocalPath(object).error(), domain::ErrInvalidCatalogData));
    EXPECT_TRUE(
        Is(c.store.Open(Context::Background(), object).error(), domain::ErrInvalidCatalogData));
    EXPECT_TRUE(Is(c.store.Remove(Context::Background(), object), domain::ErrInvalidCatalogData));
  }
  // Both files still hold their first contents, so no refused Put wrote through a link and no
  // refused Remove deleted a target.
  EXPECT_EQ(Slurp(Path("outside/secret.txt")), "secret");
  EXPECT_EQ(Slurp(Path("workspace/library/file.txt")), "file");

  // An existing directory and a missing file must stay distinguishable: the first has its own
  // message, the second satisfies IsNotExist.
  Result<std::string> dir = store_.LocalPath(store_.Reference("library/dir"));
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Message(), "asset is not a regular file");
  Result<std::string> missing = store_.LocalPath(store_.Reference("library/none.png"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Message();
}

TEST_F(LocalStorageTest, AcquireOfALocalObjectIsItsOwnFile) {
  PLUVO_ASSERT_OK(PutText("library/a/b.tar.gz", "archive", 7));
  Result<AssetLease> lease =
      Acquire(Context::Background(), store_, store_.Reference("library/a/b.tar.gz"));
  PLUVO_ASSERT_OK(lease);
  EXPECT_EQ(lease->Path(), Path("workspace/library/a/b.tar.gz"));
  // The lease points at the stored object itself, so releasing it must not delete anything.
  lease->Release();
  EXPECT_EQ(Slurp(Path("workspace/library/a/b.tar.gz")), "archive");
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(LocalStorageTest, AcquireOfACloudObjectCopiesItUntilReleased) {
  StreamingStore cloud([] { return std::make_unique<StringReader>("remote bytes"); });
  struct Case {
    std::string key;
    std::string file;
  };
  // The copy is called "source" plus the last extension of the key's final element: "b.tar.gz"
  // gives ".gz", "b" gives none, and the dot in the directory "a.d" does not count.
  const Case cases[] = {{"a/b.tar.gz", "source.gz"}, {"a/b", "source"}, {"a.d/b", "source"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Result<AssetLease> lease = Acquire(Context::Background(), cloud, cloud.Reference(c.key));
    PLUVO_ASSERT_OK(lease);
    EXPECT_EQ(fs::path(lease->Path()).filename().string(), c.file);
    const std::string dir = fs::path(lease->Path()).parent_path().string();
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(fs::path(dir).filename().string().rfind("pluvo-asset-", 0), 0u) << dir;
    EXPECT_EQ(fs::path(dir).parent_path().string(), Path("tmp"));
    EXPECT_EQ(Slurp(lease->Path()), "remote bytes");
    EXPECT_EQ(ModeOf(lease->Path()), 0600u);
    EXPECT_EQ(ModeOf(dir), 0700u);

    // Moving hands the copy over to the new lease. The release through it removes the whole
    // directory, and the emptied lease has nothing left to remove when the loop body ends.
    AssetLease moved = std::move(*lease);
    moved.Release();
    EXPECT_FALSE(fs::exists(dir));
    moved.Release();  // a second release does nothing
  }
  // Three cases, one stream each, closed exactly once.
  EXPECT_EQ(cloud.opens, 3);
  EXPECT_EQ(cloud.closes, 3);
  EXPECT_TRUE(TempEntries().empty());
}

// Tests both sides of the limit: one byte more is refused and its partial copy removed, exactly
// the limit is accepted. The accepted copy is really written, so the temporary directory needs
// room for kMaxMaterializedBytes.
TEST_F(LocalStorageTest, AcquireRefusesAnObjectAboveTheLimitAndLeavesNothing) {
  StreamingStore cloud([] { return std::make_unique<RepeatReader>(kMaxMaterializedBytes + 1); });
  Result<AssetLease> lease = Acquire(Context::Background(), cloud, cloud.Reference("big.mp4"));
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.error().Message(), "asset exceeds materialization limit");
  EXPECT_TRUE(TempEntries().empty());

  StreamingStore at_limit([] { return std::make_unique<RepeatReader>(kMaxMaterializedBytes); });
  Result<AssetLease> fits = Acquire(Context::Background(), at_limit, at_limit.Reference("big.mp4"));
  PLUVO_ASSERT_OK(fits);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(fits->Path())), kMaxMaterializedBytes);
  fits->Release();

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // This store's object is also too large, so ErrCanceled shows that the ended context is reported
  // ahead of the limit.
  EXPECT_TRUE(Is(Acquire(ctx, cloud, cloud.Reference("big.mp4")).error(), ErrCanceled()));
  EXPECT_TRUE(TempEntries().empty());
}

}  // namespace
}  // namespace pluvo::service::assetstorage
