// The Markdown block engine on a 4 MiB document (marked headings, paragraphs, lists, tables,
// code) against a bare parse of the same text with the same parser and extensions, in the
// same run: the structure view and the versioned view should stay within a small multiple
// of the parse itself.
#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <string>

#include "packages/markdownblocks/block_structure.h"
#include "packages/markdownblocks/versioned_blocks.h"

namespace {

using pluvo::markdownblocks::ParseStructure;
using pluvo::markdownblocks::ReadVersionedBlocks;
using pluvo::markdownblocks::VersionedDocument;

// Built on the first call and kept for the whole process, so the benchmarks share one text and
// none of them times its construction.
const std::string& Document() {
  static const std::string text = [] {
    std::string out;
    int section = 0;
    // Size is counted in bytes and checked before a section is added, so the text ends on a whole
    // section, a little over 4 MiB.
    while (out.size() < 4u * 1024 * 1024) {
      ++section;
      std::string n = std::to_string(section);
      out += "<!-- section-id: section_" + n + " -->\n# Episode " + n + "\n\n";
      out +=
          "The scene opens on a **quiet** street at dusk; the camera follows the courier "
          "past the market stalls and into the *old* station, where the light falls "
          "through broken glass.\n";
      out += "第" + n + "场：夜，内景。主角推门而入，镜头缓缓推进。\n\n";
      // The suffix keeps the two markers of a section apart: section 12 has section_12 and
      // section_12_shots.
      out += "<!-- section-id: section_" + n + "_shots -->\n## Shots\n\n";
      out += "- wide: the street, [reference](asset://img" + n +
             ")\n- medium: the door\n"
             "- close: the hand on the handle\n\n";
      // The blank line between the items makes this a loose list, unlike the tight one above.
      out += "1. first beat\n\n2. second beat with `code`\n\n";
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

void BM_BareParse(benchmark::State& state) {
  const std::string& text = Document();
  // Must come before the lookups by name below, which find only registered extensions.
  cmark_gfm_core_extensions_ensure_registered();
  for (auto _ : state) {
    // Extensions attach to one parser, so creating and attaching are repeated, and timed, in each
    // iteration.
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
      cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    }
    cmark_parser_feed(parser, text.data(), text.size());
    cmark_node* document = cmark_parser_finish(parser);
    benchmark::DoNotOptimize(document);
    // The caller owns the finished tree apart from the parser, so both are freed; otherwise each
    // iteration would leak the tree of a 4 MiB document.
    cmark_node_free(document);
    cmark_parser_free(parser);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

void BM_ParseStructure(benchmark::State& state) {
  const std::string& text = Document();
  for (auto _ : state) {
    // The result is destroyed at the end of each iteration, so its teardown is timed, as the frees
    // are in the bare parse.
    auto structure = ParseStructure(text);
    benchmark::DoNotOptimize(structure.block_count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseStructure)->Unit(benchmark::kMillisecond);

void BM_ReadVersionedBlocks(benchmark::State& state) {
  const std::string& text = Document();
  // Made once outside the loop, so filling it is not measured.
  VersionedDocument doc{.id = "ep", .version = 1, .content = text};
  for (auto _ : state) {
    auto blocks = ReadVersionedBlocks(doc);
    if (!blocks.ok()) {
      // Reports the error and leaves at once, so a failed read never shows up as a fast one.
      state.SkipWithError(blocks.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(blocks->blocks.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadVersionedBlocks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
