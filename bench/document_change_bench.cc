// Planning a batch of 50 block replacements on a 4 MiB document against reading the
// versioned blocks of the same document, in the same run. Planning reads the blocks once
// and then works on small texts, so it should stay within a small multiple of the read.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "packages/markdownblocks/change_planner.h"
#include "packages/markdownblocks/versioned_blocks.h"

namespace {

using pluvo::markdownblocks::DocumentBlock;
using pluvo::markdownblocks::DocumentChange;
using pluvo::markdownblocks::PlanDocumentChanges;
using pluvo::markdownblocks::ReadVersionedBlocks;
using pluvo::markdownblocks::VersionedDocument;

// Built once, on the first call, and then shared by reference, so the read, the planning and the
// choice of changes all work on identical text.
const std::string& Document() {
  static const std::string text = [] {
    std::string out;
    int section = 0;
    // Stops 4,096 bytes short of 4 MiB. One pass adds well under that, so the finished text stays
    // below the full size.
    while (out.size() < 4u * 1024 * 1024 - 4096) {
      ++section;
      // The running number goes into both marker ids, such as section_7 and section_7_shots, so no
      // id occurs twice.
      std::string n = std::to_string(section);
      out += "<!-- section-id: section_" + n + " -->\n# Episode " + n + "\n\n";
      out +=
          "The scene opens on a **quiet** street at dusk; the camera follows the courier "
          "past the market stalls and into the *old* station, where the light falls "
          "through broken glass.\n";
      out += "第" + n + "场：夜，内景。主角推门而入，镜头缓缓推进。\n\n";
      out += "<!-- section-id: section_" + n + "_shots -->\n## Shots\n\n";
      out += "- wide: the street, [reference](asset://img" + n +
             ")\n- medium: the door\n"
             "- close: the hand on the handle\n\n";
      out +=
          "| shot | length | note |\n|---|---|---|\n| 1 | 3s | dolly in |\n"
          "| 2 | 5s | hold |\n\n";
      out += "```yaml\nprompt: courier at dusk\nseed: " + n + "\n```\n\n";
      out += "> A quoted line of dialogue\n> that runs over two lines.\n\n---\n\n";
    }
    return out;
  }();
  return text;
}

// Each call copies the whole text, so the benchmarks call it before their timed loops.
VersionedDocument Doc() { return {.id = "ep", .version = 1, .content = Document()}; }

// 50 paragraphs spread evenly over the document, each replaced by a new one.
std::vector<DocumentChange> Changes() {
  auto read = ReadVersionedBlocks(Doc());
  std::vector<const DocumentBlock*> paragraphs;
  for (const DocumentBlock& b : read->blocks) {
    // Takes only paragraphs without a parent block. The pointers refer into read->blocks, so read
    // has to outlive their use below.
    if (b.kind == "paragraph" && b.parent_block_id.empty()) paragraphs.push_back(&b);
  }
  std::vector<DocumentChange> changes;
  // Rounded down, so the last index, 49 * step, stays in range: 10,000 paragraphs give a step of
  // 200 and a last index of 9,800.
  const size_t step = paragraphs.size() / 50;
  for (size_t i = 0; i < 50; ++i) {
    const DocumentBlock& b = *paragraphs[i * step];
    // The id and hash come from a read of the same text and version that the plan is later made
    // against, so the expected hash matches the block.
    changes.push_back({.type = "replace_block",
                       .block_id = b.block_id,
                       .expected_hash = b.hash,
                       .markdown = "A rewritten paragraph " + std::to_string(i) + "."});
  }
  return changes;
}

void BM_ReadVersionedBlocks(benchmark::State& state) {
  const VersionedDocument doc = Doc();
  for (auto _ : state) {
    auto blocks = ReadVersionedBlocks(doc);
    if (!blocks.ok()) {
      // Marks the benchmark as failed with the message; the return is needed to leave the loop, as
      // SkipWithError does not do so itself.
      state.SkipWithError(blocks.error().Message().c_str());
      return;
    }
    // Uses the result so that the compiler cannot drop the work being timed.
    benchmark::DoNotOptimize(blocks->blocks.size());
  }
}
BENCHMARK(BM_ReadVersionedBlocks)->Unit(benchmark::kMillisecond);

void BM_PlanFiftyReplacements(benchmark::State& state) {
  const VersionedDocument doc = Doc();
  // Prepared outside the loop, because Changes does a full block read of its own that would
  // otherwise count as planning time.
  const std::vector<DocumentChange> changes = Changes();
  for (auto _ : state) {
    // Both arguments are const, so each iteration plans the same fifty changes from the same
    // starting document.
    auto plan = PlanDocumentChanges(changes, doc);
    if (!plan.ok()) {
      state.SkipWithError(plan.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(plan->markdown.size());
  }
}
// Reported in milliseconds like the read above, so the two rows can be compared directly.
BENCHMARK(BM_PlanFiftyReplacements)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
