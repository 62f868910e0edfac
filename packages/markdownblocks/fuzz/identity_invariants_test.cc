// Replays the fuzz target's seed corpus (corpus/, one Markdown text per file, including
// every input a fuzz run once broke) through the identity invariants.
#include "packages/markdownblocks/fuzz/identity_invariants.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pluvo::markdownblocks::fuzz {
namespace {

TEST(IdentityInvariantsTest, SeedCorpusKeepsEveryInvariant) {
  size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(PLUVO_IDENTITY_CORPUS)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(IdentityInvariantViolation(text.str()), "");
    ++replayed;
  }
  EXPECT_GT(replayed, 0u) << "no seed in " << PLUVO_IDENTITY_CORPUS;
}

}  // namespace
}  // namespace pluvo::markdownblocks::fuzz
