/*
 * Builds one Markdown text, records its block count and word count on a single thread, then has
 * eight threads repeat both parses ten times each and count every disagreement.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/markdownblocks/block_structure.h"
#include "packages/markdownblocks/versioned_blocks.h"

namespace pluvo::markdownblocks {
namespace {

// Parses on many threads at once share the extensions and the compiled patterns; each
// must see the same answer as a parse on its own.
TEST(ConcurrentParseTest, ThreadsAgreeWithASingleParse) {
  std::string text;
  for (int i = 0; i < 40; ++i) {
    std::string n = std::to_string(i);
    text += "<!-- section-id: section_" + n + " -->\n# H" + n + "\n\npara " + n +
            "\n\n- a\n- b\n\n| x |\n|---|\n| 1 |\n\n```go\ncode\n```\n\n";
  }
  const VersionedDocument doc{.id = "doc", .version = 1, .content = text};
  Result<VersionedBlocks> expected_blocks = ReadVersionedBlocks(doc);
  PLUVO_ASSERT_OK(expected_blocks);
  const size_t expected_count = expected_blocks->blocks.size();
  const int expected_words = ParseStructure(text).word_count;

  // One slot per thread: no two threads write the same int, so the counters need no lock or
  // atomic.
  std::vector<int> mismatches(8, 0);
  {
    // The jthread destructors join, so closing this scope guarantees that all counts are final
    // before they are read below.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < mismatches.size(); ++t) {
      // The loop changes t, so it is captured by value; the captured references outlive the
      // threads.
      threads.emplace_back([&, t] {
        for (int round = 0; round < 10; ++round) {
          Result<VersionedBlocks> blocks = ReadVersionedBlocks(doc);
          if (!blocks.ok() || blocks->blocks.size() != expected_count) ++mismatches[t];
          if (ParseStructure(text).word_count != expected_words) ++mismatches[t];
        }
      });
    }
  }
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace pluvo::markdownblocks
