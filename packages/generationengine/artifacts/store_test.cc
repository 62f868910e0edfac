/*
 * Tests an artifact store that keeps each artifact in its own directory, named by a 64-digit hex
 * id made from key, kind and MIME type. In-memory sources feed Put through an opener callback and
 * count the calls, which shows whether a Put fetched content or reused a stored entry. The first
 * fixture runs one store on a temporary directory; the second lets several stores share an
 * in-memory mirror, standing for several processes. Many tests edit the entry directories between
 * store calls, so they depend on the file names "content" and "record.json" and on exact error
 * texts.
 */
#include "packages/generationengine/artifacts/store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::generationengine::artifacts {
namespace {

namespace fs = std::filesystem;

// A stream over a string that counts how often the store opened and closed it.
struct Source {
  // Streams read this string in place through a raw pointer, so a Source must outlive its streams
  // and keep its data unchanged while one is being read.
  std::string data;
  // Atomic because the concurrency test hands one Source to eight threads, any of which may run
  // the opener.
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
};

// Borrows its Source but keeps its own offset, so each stream over the same Source starts at the
// first byte.
class StringStream final : public ByteStream {
 public:
  explicit StringStream(Source* source) : source_(source) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    // Caps the read at the bytes left; offset_ never passes the size, so the subtraction cannot
    // wrap. For "png bytes" and a 4096-byte buffer the first call returns 9 and the next 0, which
    // ReadAll takes as the end.
    size_t n = std::min(size, source_->data.size() - offset_);
    std::copy_n(source_->data.data() + offset_, n, buffer);
    offset_ += n;
    return n;
  }
  Error Close() override {
    // Counts each call without guarding against repeats, so a test expecting exactly 1 also
    // catches a second Close.
    ++source_->closes;
    return {};
  }

 private:
  Source* source_;
  size_t offset_ = 0;
};

// The defaults fix one identity, so two calls that leave them alone describe the same entry, while
// changing the key or the MIME type describes another. The opener holds the raw Source pointer and
// must not run after the Source is gone.
ArtifactInput InputFor(Source* source, std::string key = "out-1", std::string mime = "image/png") {
  ArtifactInput input;
  input.key = std::move(key);
  input.kind = "image";
  input.mime_type = std::move(mime);
  input.open = [source](const Context&) -> Result<std::unique_ptr<ByteStream>> {
    ++source->opens;
    return std::unique_ptr<ByteStream>(std::make_unique<StringStream>(source));
  };
  return input;
}

// A failed read ends the loop just as the end of the stream does, so it shows up as text shorter
// than the test expects.
std::string ReadAll(ByteStream& in) {
  std::string out;
  char buffer[4096];
  for (;;) {
    Result<size_t> n = in.Read(buffer, sizeof buffer);
    if (!n.ok() || *n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

// Success gives empty text, so comparing with a non-empty message also fails when the call
// unexpectedly succeeded.
template <typename T>
std::string ErrorOf(const Result<T>& result) {
  return result.ok() ? "" : result.error().Message();
}

// Lists everything directly inside dir, so leftover partial items show up too. The iteration order
// is unspecified, which is why the tests compare whole lists only when they expect a single name.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

// lstat reports on a link itself rather than its target. The mask keeps the set-id and sticky bits
// along with the permissions, so comparing with 0600 also proves those are clear.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<Store>> opened = Store::Open(dir_.path() + "/artifacts", 1024);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use store_
    // without a null check.
    PLUVO_ASSERT_OK(opened);
    store_ = std::move(*opened);
  }

  // The part of the URL after the prefix is the entry's directory name.
  std::string EntryDir(const Asset& asset) {
    return store_->Directory() + "/" + asset.url.substr(kArtifactURLPrefix.size());
  }

  // Declared before store_ so that it is destroyed after it: the store goes away while its
  // directory still exists.
  testsupport::TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, SecondPutOfOneKeyOnlyVerifiesTheStoredEntry) {
  Source source{.data = "png bytes"};
  Result<Asset> first = store_->Put(Context::Background(), InputFor(&source));
  PLUVO_ASSERT_OK(first);
  Result<Asset> second = store_->Put(Context::Background(), InputFor(&source));
  PLUVO_ASSERT_OK(second);

  // Still 1 after two Puts: the second was answered from the stored entry without calling the
  // opener.
  EXPECT_EQ(source.opens, 1);
  EXPECT_EQ(source.closes, 1);
  EXPECT_EQ(first->url, second->url);
  EXPECT_THAT(first->url, ::testing::MatchesRegex("generation-artifact://[0-9a-f]{64}"));
  // The prefix has 22 characters and the id 64, together 86.
  EXPECT_EQ(first->url.size(), 86u);
  EXPECT_EQ(first->kind, "image");
  EXPECT_EQ(first->mime_type, "image/png");
  EXPECT_EQ(first->url,
            std::string(kArtifactURLPrefix) + ArtifactID("out-1", "image", "image/png"));

  // The MIME type is part of the identity, so the same key with another type gets an entry of its
  // own instead of clashing with the first.
  Source other{.data = "webp bytes"};
  Result<Asset> other_type =
      store_->Put(Context::Background(), InputFor(&other, "out-1", "image/webp"));
  PLUVO_ASSERT_OK(other_type);
  EXPECT_NE(other_type->url, first->url);

  Result<std::unique_ptr<ByteStream>> back = store_->Read(Context::Background(), *first);
  PLUVO_ASSERT_OK(back);
  EXPECT_EQ(ReadAll(**back), "png bytes");
  PLUVO_EXPECT_OK((*back)->Close());
}

TEST_F(StoreTest, SizeLimitIsInclusiveAndRefusalsLeaveNothingBehind) {
  Source exact{.data = std::string(1024, 'x')};
  Result<Asset> stored = store_->Put(Context::Background(), InputFor(&exact, "exact"));
  PLUVO_ASSERT_OK(stored);
  Result<std::unique_ptr<ByteStream>> back = store_->Read(Context::Background(), *stored);
  PLUVO_ASSERT_OK(back);
  EXPECT_EQ(ReadAll(**back).size(), 1024u);

  // One byte over the limit of 1024 and no bytes at all are refused with the same message. Both
  // rounds use the key "big", so the first refusal must not affect the second.
  for (const std::string& data : {std::string(1025, 'y'), std::string()}) {
    SCOPED_TRACE(data.size());
    Source source{.data = data};
    EXPECT_EQ(ErrorOf(store_->Put(Context::Background(), InputFor(&source, "big"))),
              "artifact is empty or exceeds the size limit");
    // The store has to close the stream on the refusal path too, and only once.
    EXPECT_EQ(source.closes, 1);
  }
  // Only the accepted entry is left, so neither refusal left a directory or a temporary item
  // behind.
  EXPECT_EQ(Entries(store_->Directory()),
            std::vector<std::string>{stored->url.substr(kArtifactURLPrefix.size())});
}

TEST_F(StoreTest, InputAndReferenceChecks) {
  Source source{.data = "a"};
  ArtifactInput no_key = InputFor(&source, "");
  ArtifactInput no_opener = InputFor(&source);
  no_opener.open = nullptr;
  ArtifactInput null_stream = InputFor(&source, "null");
  // This opener reports success yet hands over a null pointer, which Put must turn into an error
  // instead of reading from it.
  null_stream.open = [](const Context&) -> Result<std::unique_ptr<ByteStream>> {
    return std::unique_ptr<ByteStream>();
  };
  EXPECT_EQ(ErrorOf(store_->Put(Context::Background(), no_key)), "invalid artifact input");
  EXPECT_EQ(ErrorOf(store_->Put(Context::Background(), no_opener)), "invalid artifact input");
  EXPECT_EQ(ErrorOf(store_->Put(Context::Background(), null_stream)),
            "artifact opener returned no stream");

  const std::string id = ArtifactID("k", "image", "image/png");
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Each URL breaks one rule of the form: upper-case digits, 63 digits, 65 digits, another scheme,
  // and 64 characters of which the last is not a hex digit. Nothing is stored under this id, so
  // the expected message also shows that the form is judged before any lookup result is reported.
  for (const std::string& url :
       {"generation-artifact://" + upper, "generation-artifact://" + id.substr(1),
        "generation-artifact://" + id + "0", "https://example.com/" + id,
        "generation-artifact://" + id.substr(0, 63) + "g"}) {
    SCOPED_TRACE(url);
    Asset asset{.kind = "image", .url = url, .mime_type = "image/png"};
    EXPECT_EQ(ErrorOf(store_->Read(Context::Background(), asset)), "invalid artifact reference");
  }
}

TEST_F(StoreTest, ReadRefusesAnotherIdentityAndChangedContent) {
  Source source{.data = "0123456789"};
  Result<Asset> stored = store_->Put(Context::Background(), InputFor(&source));
  PLUVO_ASSERT_OK(stored);
  const std::string entry = EntryDir(*stored);

  // The URL still names the stored entry; only the claimed type or kind differs, so the refusal
  // has to come from comparing the asset with the record.
  Asset other_mime = *stored;
  other_mime.mime_type = "image/jpeg";
  Asset other_kind = *stored;
  other_kind.kind = "video";
  EXPECT_EQ(ErrorOf(store_->Read(Context::Background(), other_mime)),
            "invalid artifact identity or size");
  EXPECT_EQ(ErrorOf(store_->Read(Context::Background(), other_kind)),
            "invalid artifact identity or size");

  // The new text is also 10 bytes long, so the size check passes and only the checksum can notice
  // the changed last digit. The temporary stream is closed at the end of the statement, so the
  // file is complete before Read runs.
  std::ofstream(entry + "/content", std::ios::trunc) << "0123456780";
  EXPECT_EQ(ErrorOf(store_->Read(Context::Background(), *stored)),
            "artifact checksum mismatch or read interrupted");
  // A later Put of the same key neither repairs nor replaces the entry.
  EXPECT_EQ(ErrorOf(store_->Put(Context::Background(), InputFor(&source))),
            "artifact checksum mismatch or read interrupted");
  // The failed Put stopped at verifying the entry and never called the opener.
  EXPECT_EQ(source.opens, 1);

  // With 5 bytes against the recorded 10, the size is reported instead of the checksum.
  std::ofstream(entry + "/content", std::ios::trunc) << "01234";
  EXPECT_EQ(ErrorOf(store_->Read(Context::Background(), *stored)), "artifact size changed");

  // An oversized record gets its own error, while a short one that does not parse ends up as a
  // failed identity check.
  std::ofstream(entry + "/record.json", std::ios::trunc) << std::string(4097, ' ');
  EXPECT_EQ(ErrorOf(store_->Read(Context::Background(), *stored)), "invalid artifact record");
  std::ofstream(entry + "/record.json", std::ios::trunc) << "not json";
  EXPECT_EQ(ErrorOf(store_->Read(Context::Background(), *stored)),
            "invalid artifact identity or size");
}

TEST_F(StoreTest, RecordLayoutAndModes) {
  Source source{.data = "abc"};
  Result<Asset> stored = store_->Put(Context::Background(), InputFor(&source));
  PLUVO_ASSERT_OK(stored);
  const std::string entry = EntryDir(*stored);

  std::ifstream record_file(entry + "/record.json");
  std::string record((std::istreambuf_iterator<char>(record_file)), {});
  // Compared byte for byte, so key order and the absence of spaces are part of the format. The
  // digest is the SHA-256 of "abc" in lower-case hex.
  EXPECT_EQ(record,
            "{\"Version\":1,\"Kind\":\"image\",\"MIMEType\":\"image/png\",\"Size\":3,\"SHA256\":"
            "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"}");
  // Files and directories are open to their owner only, including the store's root.
  EXPECT_EQ(ModeOf(entry + "/content"), 0600);
  EXPECT_EQ(ModeOf(entry + "/record.json"), 0600);
  EXPECT_EQ(ModeOf(entry), 0700);
  EXPECT_EQ(ModeOf(store_->Directory()), 0700);

  // Keys this build does not know are ignored.
  std::ofstream(entry + "/record.json", std::ios::trunc)
      << record.substr(0, record.size() - 1) << ",\"Extra\":true}";
  // The edit swaps the closing brace for one more key; the known fields are unchanged and still
  // match the content.
  PLUVO_EXPECT_OK(store_->Read(Context::Background(), *stored));
}

TEST_F(StoreTest, EntryReplacedByAnOutwardLinkIsRefused) {
  Source source{.data = "inside"};
  Result<Asset> stored = store_->Put(Context::Background(), InputFor(&source));
  PLUVO_ASSERT_OK(stored);
  const std::string entry = EntryDir(*stored);
  const std::string outside = dir_.path() + "/outside";
  // The entry stays intact outside the store and would still verify through the link, so the
  // refusal has to come from the link itself.
  fs::rename(entry, outside);
  fs::create_directory_symlink(outside, entry);

  Result<std::unique_ptr<ByteStream>> read = store_->Read(Context::Background(), *stored);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(Is(read.error(), kErrSymlinkInRoot)) << read.error().Message();
  Result<Asset> again = store_->Put(Context::Background(), InputFor(&source));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), kErrSymlinkInRoot)) << again.error().Message();
  // Put also refuses the link without fetching the content again.
  EXPECT_EQ(source.opens, 1);
}

TEST_F(StoreTest, EndedContextStopsPutAndRead) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Source source{.data = "late"};
  ArtifactInput input = InputFor(&source);
  // The init-capture gives the opener its own copy of the cancel function. This opener does not
  // count opens, so the test makes no claim about them.
  input.open = [&source, cancel = cancel](const Context&) -> Result<std::unique_ptr<ByteStream>> {
    cancel();  // the caller gives up while the content arrives
    return std::unique_ptr<ByteStream>(std::make_unique<StringStream>(&source));
  };
  Result<Asset> put = store_->Put(ctx, input);
  ASSERT_FALSE(put.ok());
  EXPECT_TRUE(Is(put.error(), ErrCanceled()));
  // A Put cancelled midway leaves no entry, not even a partial one, so the Put below can store the
  // same key normally.
  EXPECT_TRUE(Entries(store_->Directory()).empty());

  Result<Asset> stored = store_->Put(Context::Background(), InputFor(&source));
  PLUVO_ASSERT_OK(stored);
  // The context is already cancelled here; a read stopped by it shares its message with a checksum
  // mismatch.
  EXPECT_EQ(ErrorOf(store_->Read(ctx, *stored)), "artifact checksum mismatch or read interrupted");
}

TEST_F(StoreTest, ConcurrentPutsOfOneKeyOpenItOnce) {
  Source source{.data = std::string(1000, 'c')};
  std::vector<std::thread> writers;
  // Sized before any thread starts, so the slots never move and each thread writes only its own
  // without a lock. A slot left unfilled would still hold "not run" and fail the check.
  std::vector<Result<Asset>> results(8, Error("not run"));
  for (size_t i = 0; i < results.size(); ++i) {
    // i is captured by value because the loop changes it while earlier threads may still be
    // running.
    writers.emplace_back(
        [&, i] { results[i] = store_->Put(Context::Background(), InputFor(&source, "same")); });
  }
  for (std::thread& writer : writers) writer.join();
  for (const Result<Asset>& result : results) {
    PLUVO_ASSERT_OK(result);
    EXPECT_EQ(result->url, results[0]->url);
  }
  EXPECT_EQ(source.opens, 1);
  EXPECT_EQ(Entries(store_->Directory()).size(), 1u);
}

TEST(StoreOpenTest, SizeLimitsAndTemporaryDirectory) {
  // The values just outside the allowed range at either end.
  for (int64_t bad : {int64_t{-1}, kMaxArtifactSizeLimit + 1}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ErrorOf(Store::Open("", bad)), "invalid artifact size limit");
  }
  Result<std::unique_ptr<Store>> store = Store::Open("", 0);
  PLUVO_ASSERT_OK(store);
  // A limit of 0 selects the default of 4 GiB, 4 x 1024 x 1024 x 1024 bytes.
  EXPECT_EQ((*store)->Maximum(), int64_t{4294967296});
  const std::string dir = (*store)->Directory();
  EXPECT_THAT(fs::path(dir).filename().string(), ::testing::StartsWith("generation-artifacts-"));
  EXPECT_TRUE(fs::is_directory(dir));
  // The store made this directory itself, so Close removes it; the directory named by the caller
  // further down survives Close.
  PLUVO_EXPECT_OK((*store)->Close());
  EXPECT_FALSE(fs::exists(dir));

  testsupport::TempDir kept;
  // Open also creates the missing parent "a".
  Result<std::unique_ptr<Store>> named = Store::Open(kept.path() + "/a/b", 10);
  PLUVO_ASSERT_OK(named);
  PLUVO_EXPECT_OK((*named)->Close());
  EXPECT_TRUE(fs::is_directory(kept.path() + "/a/b"));
}

// The shared bucket of several processes: objects by "<id>/<name>", uploads that can be made
// to fail, and the count of uploads made.
class MemoryMirror final : public EntryMirror {
 public:
  Error Upload(const Context&, std::string_view id, std::string_view name, int fd,
               int64_t size) override {
    std::string data(static_cast<size_t>(size), '\0');
    // pread reads from offset 0 whatever the descriptor's position and does not move it. A short
    // count and the failure value -1 both differ from size and are reported as an error.
    if (::pread(fd, data.data(), data.size(), 0) != size) return Error("short read");
    std::lock_guard lock(mu_);
    // A refused upload changes neither the objects nor the count.
    if (refuse_uploads) return Error("object store answered 503");
    ++uploads;
    objects[std::string(id) + "/" + std::string(name)] = std::move(data);
    return {};
  }
  Result<std::unique_ptr<ByteStream>> Download(const Context&, std::string_view id,
                                               std::string_view name) override {
    std::lock_guard lock(mu_);
    auto found = objects.find(std::string(id) + "/" + std::string(name));
    if (found == objects.end()) return Error("object store answered 404");
    // The stream gets a copy of the object, so a test may change or clear the map without touching
    // streams already handed out.
    auto source = std::make_shared<Source>();
    source->data = found->second;
    // StringStream holds only a raw pointer, so the mirror keeps every downloaded Source alive
    // until it is destroyed itself.
    sources_.push_back(source);
    return std::unique_ptr<ByteStream>(std::make_unique<StringStream>(source.get()));
  }

  std::mutex mu_;
  std::map<std::string, std::string> objects;
  bool refuse_uploads = false;
  int uploads = 0;

 private:
  std::vector<std::shared_ptr<Source>> sources_;
};

class MirroredStoreTest : public ::testing::Test {
 protected:
  // Each name gives a store with a disk of its own, while all of them share mirror_. ASSERT macros
  // need a void function, so a failure returns null and the callers assert on the pointer.
  std::unique_ptr<Store> OpenOn(const std::string& name) {
    Result<std::unique_ptr<Store>> opened = Store::Open(dir_.path() + "/" + name, 1024, mirror_);
    EXPECT_TRUE(opened.ok()) << opened.error().Message();
    return opened.ok() ? std::move(*opened) : nullptr;
  }
  // Folds a failure into the returned text, so one comparison covers both the content and the
  // error cases.
  std::string ReadBack(Store& store, const Asset& asset) {
    Result<std::unique_ptr<ByteStream>> in = store.Read(Context::Background(), asset);
    if (!in.ok()) return "error: " + in.error().Message();
    std::string text = ReadAll(**in);
    (*in)->Close().Ignore();
    return text;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<MemoryMirror> mirror_ = std::make_shared<MemoryMirror>();
};

TEST_F(MirroredStoreTest, WhatOneProcessStoredAnotherReadsVerified) {
  std::unique_ptr<Store> one = OpenOn("one");
  std::unique_ptr<Store> two = OpenOn("two");
  ASSERT_TRUE(one && two);
  Source source{.data = "mp4 bytes"};
  Result<Asset> put = one->Put(Context::Background(), InputFor(&source));
  PLUVO_ASSERT_OK(put);
  const std::string id = put->url.substr(kArtifactURLPrefix.size());
  EXPECT_EQ(mirror_->objects.count(id + "/content"), 1u);
  EXPECT_EQ(mirror_->objects.count(id + "/record.json"), 1u);

  // The second store has no local entry yet, so this read has to go through the mirror.
  EXPECT_EQ(ReadBack(*two, *put), "mp4 bytes");
  // Copied to the reader's own disk: read again without the mirror's objects.
  mirror_->objects.clear();
  EXPECT_EQ(ReadBack(*two, *put), "mp4 bytes");
  EXPECT_EQ(Entries(two->Directory()), std::vector<std::string>{id});

  // A Put of an entry already there and shared uploads nothing again.
  std::unique_ptr<Store> three = OpenOn("three");
  // The third store's disk is empty and the mirror was cleared, so this Put opens the source a
  // second time and uploads the entry again.
  Result<Asset> shared = three->Put(Context::Background(), InputFor(&source));
  PLUVO_ASSERT_OK(shared);
  const int uploads = mirror_->uploads;
  PLUVO_ASSERT_OK(three->Put(Context::Background(), InputFor(&source)));
  EXPECT_EQ(mirror_->uploads, uploads);
  EXPECT_EQ(source.opens, 2);
}

// Sets the entry directory's last use an hour back.
void AgeEntry(const std::string& dir, const std::string& id) {
  // The first element is the access time, the second the modification time.
  const struct timespec hour_ago[2] = {{.tv_sec = ::time(nullptr) - 3600, .tv_nsec = 0},
                                       {.tv_sec = ::time(nullptr) - 3600, .tv_nsec = 0}};
  // A failed ASSERT leaves only this helper; the calling test goes on but is marked as failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/" + id).c_str(), hour_ago, 0), 0);
}

// With a mirror the local entries are a cache: one unused for the idle time leaves this disk
// and is fetched again when it is read; one read meanwhile stays. Without a mirror the local
// entry is the only copy and is never swept.
TEST_F(MirroredStoreTest, AnEntryUnusedForTheIdleTimeLeavesTheDiskAndComesBackOnARead) {
  std::unique_ptr<Store> one = OpenOn("one");
  ASSERT_TRUE(one);
  Source first{.data = "first bytes"}, second{.data = "second bytes"};
  Result<Asset> a = one->Put(Context::Background(), InputFor(&first, "a"));
  Result<Asset> b = one->Put(Context::Background(), InputFor(&second, "b"));
  PLUVO_ASSERT_OK(a);
  PLUVO_ASSERT_OK(b);
  const std::string id_a = a->url.substr(kArtifactURLPrefix.size());
  const std::string id_b = b->url.substr(kArtifactURLPrefix.size());
  AgeEntry(one->Directory(), id_a);
  AgeEntry(one->Directory(), id_b);
  // Reading b renews its last use after both entries were aged, so the sweep below removes one
  // entry, a.
  EXPECT_EQ(ReadBack(*one, *b), "second bytes");  // a use

  EXPECT_THAT(one->Sweep(), testsupport::IsOkAndHolds(1));
  EXPECT_EQ(Entries(one->Directory()), std::vector<std::string>{id_b});
  EXPECT_EQ(ReadBack(*one, *a), "first bytes") << "fetched again from the mirror";
  EXPECT_EQ(Entries(one->Directory()).size(), 2u);

  Result<std::unique_ptr<Store>> alone = Store::Open(dir_.path() + "/alone", 1024);
  PLUVO_ASSERT_OK(alone);
  // The same key, kind and type give the same id in any store, so id_a names this entry too.
  Result<Asset> only = (*alone)->Put(Context::Background(), InputFor(&first, "a"));
  PLUVO_ASSERT_OK(only);
  AgeEntry((*alone)->Directory(), id_a);
  EXPECT_THAT((*alone)->Sweep(), testsupport::IsOkAndHolds(0));
  EXPECT_EQ(Entries((*alone)->Directory()), std::vector<std::string>{id_a});
}

TEST_F(MirroredStoreTest, AnAssetIsHandedOutOnlyOnceItIsShared) {
  std::unique_ptr<Store> one = OpenOn("one");
  std::unique_ptr<Store> two = OpenOn("two");
  ASSERT_TRUE(one && two);
  Source source{.data = "mp4 bytes"};
  mirror_->refuse_uploads = true;
  // The content was stored locally, but Put reports failure because no other store could read the
  // asset yet.
  Result<Asset> refused = one->Put(Context::Background(), InputFor(&source));
  EXPECT_THAT(ErrorOf(refused), ::testing::HasSubstr("sharing generated artifact"));

  // The next Put shares the entry it kept, without opening the provider's stream again.
  mirror_->refuse_uploads = false;
  Result<Asset> put = one->Put(Context::Background(), InputFor(&source));
  PLUVO_ASSERT_OK(put);
  EXPECT_EQ(source.opens, 1);
  EXPECT_EQ(ReadBack(*two, *put), "mp4 bytes");
}

TEST_F(MirroredStoreTest, ASharedCopyThatIsMissingOrChangedIsNotTaken) {
  std::unique_ptr<Store> one = OpenOn("one");
  std::unique_ptr<Store> two = OpenOn("two");
  ASSERT_TRUE(one && two);
  Source source{.data = "mp4 bytes"};
  Result<Asset> put = one->Put(Context::Background(), InputFor(&source));
  PLUVO_ASSERT_OK(put);
  const std::string id = put->url.substr(kArtifactURLPrefix.size());
  // A good copy of both objects, put back before each case so that changes do not add up.
  const std::map<std::string, std::string> shared = mirror_->objects;

  struct Case {
    const char* name;
    std::function<void(std::map<std::string, std::string>&)> change;
    const char* error;
  };
  // "mp4 bytez" keeps the 9 bytes of the original, so only the checksum differs. The longer text
  // has 18 bytes, far below the store's 1024, so the limit it exceeds cannot be the store's own.
  const std::vector<Case> cases = {
      {"content changed", [&](auto& o) { o[id + "/content"] = "mp4 bytez"; },
       "shared artifact does not match its record"},
      {"content cut", [&](auto& o) { o[id + "/content"] = "mp4"; },
       "shared artifact does not match its record"},
      {"content longer", [&](auto& o) { o[id + "/content"] = "mp4 bytes and more"; },
       "exceeds the size limit"},
      {"no record", [&](auto& o) { o.erase(id + "/record.json"); }, "404"},
      {"no content", [&](auto& o) { o.erase(id + "/content"); }, "404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mirror_->objects = shared;
    c.change(mirror_->objects);
    EXPECT_THAT(ReadBack(*two, *put), ::testing::HasSubstr(c.error));
    // A refused download must leave nothing on disk, or the next case could be answered locally.
    EXPECT_TRUE(Entries(two->Directory()).empty());
  }
  // Another kind or type under the same id is not this asset.
  mirror_->objects = shared;
  Asset other = *put;
  other.mime_type = "video/webm";
  EXPECT_THAT(ReadBack(*two, other), ::testing::HasSubstr("invalid artifact identity"));
  // The refusals before it do not stop the intact copy from being read.
  EXPECT_EQ(ReadBack(*two, *put), "mp4 bytes");
}

}  // namespace
}  // namespace pluvo::generationengine::artifacts
