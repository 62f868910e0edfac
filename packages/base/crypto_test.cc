/*
 * Checks the hashes against fixed answers and against each other, then hex, comparison of secrets
 * and the random pool. The random tests depend on state outside themselves: the source is shared
 * by the whole process, while the pool belongs to a thread and is copied by fork.
 */
#include "packages/base/crypto.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::crypto {
namespace {

TEST(CryptoTest, KnownDigests) {
  // Fixed answers tie the code to the real algorithms. Comparing streamed with one-shot digests,
  // as below, would still pass if both were wrong in the same way.
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(HmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST(CryptoTest, StreamedDigestEqualsTheOneShotDigestWhateverTheSplits) {
  std::string big(200000, '\0');
  // The multiplier is odd, so the bytes take all 256 values before repeating (7, 138, 13, ...).
  // Pieces hashed in the wrong order would not look alike, as they would in a constant fill.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
  struct Case {
    std::string data;
    std::vector<size_t> cuts;  // piece lengths; the rest is one last piece
  };
  const Case cases[] = {
      {"", {}},
      {"", {0, 0}},
      {"abc", {}},
      {"abc", {1, 0, 1}},
      {"abc", {0, 3}},
      {std::string(64, 'x'), {63}},  // across a block boundary
      {std::string(65, 'x'), {64}},
      {big, {1, 55, 64, 65536, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.data.size() << " bytes in " << c.cuts.size() + 1);
    Sha256Stream sha;
    ASSERT_TRUE(sha.ok());
    std::string_view rest = c.data;
    for (size_t n : c.cuts) {
      sha.Update(rest.substr(0, n));
      // remove_prefix needs n to be at most rest.size(), so the cuts of a case must not add up to
      // more than its data.
      rest.remove_prefix(n);
    }
    // This piece may be empty, as for "abc" cut {0, 3}, and must then leave the digest unchanged.
    sha.Update(rest);
    EXPECT_EQ(sha.Digest(), Sha256(c.data));
    // The digest ends the stream: it is not handed out twice.
    EXPECT_FALSE(sha.ok());
    EXPECT_EQ(sha.Digest(), "");

    Sha256Stream hex;
    hex.Update(c.data);
    EXPECT_EQ(hex.HexDigest(), Sha256Hex(c.data));
  }
}

TEST(CryptoTest, MovedStreamKeepsItsStateAndTheMovedFromOneIsSafe) {
  Sha256Stream first;
  first.Update("ab");
  // The move takes the OpenSSL context with "ab" already hashed and leaves a null pointer, which
  // is what turns first into a failed stream.
  Sha256Stream second(std::move(first));
  second.Update("c");
  // NOLINTBEGIN(bugprone-use-after-move): the moved-from stream must stay usable.
  EXPECT_FALSE(first.ok());
  first.Update("ignored");
  EXPECT_EQ(first.Digest(), "");
  EXPECT_EQ(first.HexDigest(), "");

  Sha256Stream third;
  third.Update("overwritten");
  // The context that hashed "overwritten" is freed here, so none of it may show in the final
  // digest.
  third = std::move(second);
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.HexDigest(), "");
  // NOLINTEND(bugprone-use-after-move)
  Sha256Stream& same = third;
  // Without the self check in operator=, the context would be freed and its dangling pointer
  // stored again.
  third = std::move(same);  // moving onto itself keeps the stream
  EXPECT_EQ(third.HexDigest(), Sha256Hex("abc"));
}

TEST(CryptoTest, HexAndRandom) {
  // The explicit length is needed because the expected bytes begin with a zero, where a plain C
  // string would end.
  EXPECT_EQ(*HexDecode("00ff10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_FALSE(HexDecode("zz").ok());
  auto a = RandomHex(16);
  auto b = RandomHex(16);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

TEST(CryptoTest, TokenEqual) {
  EXPECT_TRUE(TokenEqual("secret-token", "secret-token"));
  EXPECT_FALSE(TokenEqual("secret-token", "secret-tokem"));
  EXPECT_FALSE(TokenEqual("secret", "secret-token"));
  EXPECT_FALSE(TokenEqual("", "x"));
  // Against a digest taken ahead, as a check of a stored token does.
  const std::string stored = Sha256("secret-token");
  EXPECT_TRUE(DigestEqual(Sha256("secret-token"), stored));
  EXPECT_FALSE(DigestEqual(Sha256("secret-tokem"), stored));
  EXPECT_FALSE(DigestEqual(Sha256(""), stored));
  // The 31 bytes match the start of stored, so only the size check, made before the bytes are
  // compared, tells them apart.
  EXPECT_FALSE(DigestEqual(stored.substr(0, 31), stored));
}

TEST(RandomTest, AFailingSourceFailsEveryDrawUntilItIsBack) {
  PLUVO_ASSERT_OK(RandomBytes(8));  // a pool with bytes left must not hide the failure
  internal::SetRandomSourceForTesting([](void*, size_t) { return EIO; });
  // Sizes up to 64 (a quarter of the 256-byte pool) are served from the pool, while 4096 goes
  // straight to the source: both paths must fail.
  for (size_t n : {size_t{1}, size_t{8}, size_t{16}, size_t{4096}}) {
    SCOPED_TRACE(n);
    Result<std::string> got = RandomBytes(n);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Kind(), ErrorKind::kInternal);
    EXPECT_EQ(got.error().Message().rfind("secure random source failed", 0), 0u)
        << got.error().Message();
  }
  EXPECT_FALSE(RandomHex(16).ok());
  internal::SetRandomSourceForTesting(nullptr);
  EXPECT_THAT(RandomBytes(8), testsupport::IsOkAndHolds(::testing::SizeIs(8)));
  PLUVO_EXPECT_OK(RandomBytes(4096));
}

TEST(RandomTest, ThreadsAndAForkedChildNeverDrawTheSameBytes) {
  std::mutex mu;
  std::set<std::string> seen;
  {
    // The inner scope joins the threads as the vector is destroyed, so seen is complete and can be
    // read without the lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        std::vector<std::string> mine;
        // One pool fill gives 32 draws of 8 bytes, so 500 draws make a thread refill many times.
        for (int i = 0; i < 500; ++i) mine.push_back(*RandomHex(8));
        std::lock_guard lock(mu);
        seen.insert(mine.begin(), mine.end());
      });
    }
  }
  EXPECT_EQ(seen.size(), 8u * 500u);

  // The parent's pool holds unused bytes at the fork; the child must not hand them out.
  PLUVO_ASSERT_OK(RandomBytes(8));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    Result<std::string> child = RandomBytes(8);
    // _exit skips the exit handlers and stdio buffers that the child copied from the test process.
    _exit(child.ok() && write(fds[1], child->data(), 8) == 8 ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies without writing makes the read below
  // return 0 instead of blocking.
  close(fds[1]);
  Result<std::string> parent = RandomBytes(8);
  PLUVO_ASSERT_OK(parent);
  std::string child(8, '\0');
  EXPECT_EQ(read(fds[0], child.data(), 8), 8);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(child, *parent);
}

}  // namespace
}  // namespace pluvo::crypto
