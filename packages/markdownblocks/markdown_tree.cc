/*
 * Parses Markdown with cmark-gfm and turns the result into a compact tree of nodes in one vector,
 * linked by index, with byte spans into the source. ParseMarkdown sets up an arena for the
 * parser's memory, runs the parser, lets TreeBuilder convert its nodes, copies their text values
 * into one buffer and then drops the arena. That order matters, since the converted nodes first
 * point into the arena. The arena draws its blocks from a pool shared by all threads, while the
 * arena in use is set per thread. The functions at the end read kinds, text and line ranges from
 * the finished tree.
 */
#include "packages/markdownblocks/markdown_tree.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "packages/base/strings.h"

namespace pluvo::markdownblocks {
namespace {

// Deeper nesting (a line of thousands of ">") is cut so that the engine's recursive walks
// stay far from the end of any thread's stack.
constexpr int kMaxDepth = 256;

// The extensions are registered once; each parse gets a parser of its own, since a
// parser holds the state of one parse.
const std::vector<cmark_syntax_extension*>& Extensions() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // registration needs no lock of its own.
  static const std::vector<cmark_syntax_extension*> extensions = [] {
    // The lookup below finds just what has been registered, so this call comes first. A name that
    // is not found is left out and the parse goes on without that extension.
    cmark_gfm_core_extensions_ensure_registered();
    std::vector<cmark_syntax_extension*> found;
    for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
      if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) found.push_back(ext);
    }
    return found;
  }();
  return extensions;
}

}  // namespace

namespace internal {
// The blocks of the parses that ended, for the next parses: a fresh block's pages fault in
// one by one, and the C library hands a run of freed blocks back to the system, so blocks
// made anew for every parse cost about as much as they spare. Up to kKept are kept.
class BlockPool {
 public:
  // All blocks have this one size, which lets a block given back by one parse serve any other.
  static constexpr size_t kBlockBytes = 64 * 1024;
  // At 64 KiB each, 128 blocks hold at most 8 MiB between parses.
  static constexpr size_t kKept = 128;

  static BlockPool& Shared() {
    static BlockPool* const pool = new BlockPool;  // never destroyed: parses may outlive main
    return *pool;
  }

  // The block's bytes are not cleared, as they may come from an earlier parse. The result is null
  // when malloc fails, which the caller checks. The lock is released before malloc is called.
  void* Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        void* block = free_.back();
        free_.pop_back();
        return block;
      }
    }
    return std::malloc(kBlockBytes);
  }

  // Takes over the blocks and leaves the vector empty. With 120 already kept and 10 given, 8 go
  // into the pool and the other 2 are freed, outside the lock.
  void Give(std::vector<void*>& blocks) {
    {
      std::lock_guard lock(mu_);
      while (!blocks.empty() && free_.size() < kKept) {
        free_.push_back(blocks.back());
        blocks.pop_back();
      }
    }
    for (void* block : blocks) std::free(block);
    blocks.clear();
  }

 private:
  std::mutex mu_;
  std::vector<void*> free_;
};

// The memory of one parse: the parser's many small nodes and buffers come from blocks that go
// together with the parse's tree, and what the parser frees of them stays taken until then.
// A large text makes tens of thousands of small allocations, and allocating and freeing
// them one at a time cost about as much as the parse. The few large buffers are the C
// library's own, freed when the parser frees them.
class ParseArena {
 public:
  ParseArena() = default;
  // A copy would hand the same blocks back to the pool a second time.
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;
  // Entries of large_ that were freed earlier are null, which std::free accepts.
  ~ParseArena() {
    BlockPool::Shared().Give(blocks_);
    for (void* large : large_) std::free(large);
  }

  void* Calloc(size_t count, size_t size) {
    // Dividing the limit avoids the overflow that count * size could have before it was compared.
    if (size != 0 && count > kMaxAllocation / size) std::abort();
    const size_t bytes = count * size;
    void* p = Allocate(bytes);
    // Blocks from the pool still hold an earlier parse's bytes, and the parser expects zeroed
    // memory from calloc.
    std::memset(p, 0, bytes);
    return p;
  }

  // Resizes in one of three ways: a large allocation through the C library, the newest small one
  // in place, and anything else by copying to a new place.
  void* Realloc(void* p, size_t bytes) {
    if (p == nullptr) return Allocate(bytes);
    Header* header = HeaderOf(p);
    // An allocation that was once large stays so even when it shrinks, since its header and its
    // entry in large_ belong together.
    if (header->large != 0) {
      if (bytes > kMaxAllocation) std::abort();
      void* moved = std::realloc(header, sizeof(Header) + bytes);
      if (moved == nullptr) std::abort();
      // The C library may have moved the block, so its entry has to follow, or the destructor
      // would free the old address.
      large_[static_cast<Header*>(moved)->large - 1] = moved;
      static_cast<Header*>(moved)->size = bytes;
      return static_cast<Header*>(moved) + 1;
    }
    // The last allocation of the current block grows in place, as a buffer being appended
    // to mostly is.
    if (p == last_ && bytes <= kLargeBytes &&
        Aligned(bytes) <= static_cast<size_t>(end_ - static_cast<char*>(p))) {
      header->size = bytes;
      // Sets the end of the used space from the new size, so shrinking returns space to the block
      // as well.
      at_ = static_cast<char*>(p) + Aligned(bytes);
      return p;
    }
    void* moved = Allocate(bytes);
    // Copies the smaller of the two sizes: growing must not read past the old allocation, nor
    // shrinking write past the new one. The old bytes stay taken until the arena goes.
    std::memcpy(moved, p, std::min(header->size, bytes));
    return moved;
  }

  // Small allocations are left alone until the arena ends. A large one is freed at once and its
  // entry set to null, so that the destructor does not free it again.
  void Free(void* p) {
    if (p == nullptr) return;
    Header* header = HeaderOf(p);
    if (header->large == 0) return;
    large_[header->large - 1] = nullptr;
    std::free(header);
  }

 private:
  // Stands directly before the bytes handed out. Its alignment makes its size a multiple of
  // kAlign, so the bytes after it are aligned for any ordinary type.
  struct alignas(alignof(std::max_align_t)) Header {
    size_t size;
    size_t large;  // 1 + the place in large_ of an allocation of its own, else 0
  };
  static constexpr size_t kAlign = alignof(std::max_align_t);
  static constexpr size_t kBlockBytes = BlockPool::kBlockBytes;
  // An allocation up to this size, with its header, must fit into a fresh block; Allocate does not
  // check again after taking one.
  static constexpr size_t kLargeBytes = 8 * 1024;
  // The cap also keeps the header size and the rounding from overflowing size_t when they are
  // added.
  static constexpr size_t kMaxAllocation = size_t{1} << 40;

  // Rounds up to the next multiple of kAlign, a power of two: with an alignment of 16, 17 becomes
  // 32, 16 stays 16 and 0 stays 0.
  static size_t Aligned(size_t bytes) { return (bytes + kAlign - 1) & ~(kAlign - 1); }
  // Valid just for pointers that this arena handed out, as it steps back to the header in front of
  // them.
  static Header* HeaderOf(void* p) { return static_cast<Header*>(p) - 1; }

  // Serves a large request with its own malloc and a small one by advancing at_ through the
  // current block. Running out of memory ends the process, so callers need not test for null.
  void* Allocate(size_t bytes) {
    if (bytes > kMaxAllocation) std::abort();
    // The parser gives up on a failed allocation too.
    if (bytes > kLargeBytes) {
      auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + bytes));
      if (header == nullptr) std::abort();
      // The entry is added before the header is written, so size() is its place plus one: the
      // first large allocation gets 1, and 0 is free to mean small.
      large_.push_back(header);
      *header = {.size = bytes, .large = large_.size()};
      return header + 1;
    }
    const size_t need = sizeof(Header) + Aligned(bytes);
    // Both pointers start as null, leaving no room, so the first small request takes a block.
    // Later, the unused tail of a full block is given up.
    if (need > static_cast<size_t>(end_ - at_)) {
      char* block = static_cast<char*>(BlockPool::Shared().Take());
      if (block == nullptr) std::abort();
      blocks_.push_back(block);
      at_ = block;
      end_ = block + kBlockBytes;
    }
    auto* header = reinterpret_cast<Header*>(at_);
    *header = {.size = bytes, .large = 0};
    at_ += need;
    last_ = header + 1;
    return last_;
  }

  std::vector<void*> blocks_;
  std::vector<void*> large_;  // null once freed
  char* at_ = nullptr;
  char* end_ = nullptr;
  void* last_ = nullptr;
};

}  // namespace internal

namespace {

// The parser's allocator takes no context: the arena of the parse running on this thread.
thread_local internal::ParseArena* current_arena = nullptr;

// These three need a current arena on the calling thread, so the parser may be called with
// kArenaMemory just while a UsingArena lives.
void* ArenaCalloc(size_t count, size_t size) { return current_arena->Calloc(count, size); }
void* ArenaRealloc(void* p, size_t bytes) { return current_arena->Realloc(p, bytes); }
void ArenaFree(void* p) { current_arena->Free(p); }

cmark_mem kArenaMemory = {ArenaCalloc, ArenaRealloc, ArenaFree};

// Makes arena the one the parser allocates from on this thread while it lives.
class UsingArena {
 public:
  // The arena set before is remembered and put back at the end, so nested uses on one thread
  // restore each other in order.
  explicit UsingArena(internal::ParseArena* arena) : previous_(current_arena) {
    current_arena = arena;
  }
  UsingArena(const UsingArena&) = delete;
  UsingArena& operator=(const UsingArena&) = delete;
  ~UsingArena() { current_arena = previous_; }

 private:
  internal::ParseArena* previous_;
};

}  // namespace

namespace internal {
// The parse's nodes live in its arena and go with it, without being freed one by one.
struct ParsedDocument {
  // The node pointer below points into this arena and is valid no longer than it.
  ParseArena arena;
  cmark_node* document = nullptr;
};
}  // namespace internal

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Converts the parser's tree into the node vector and collects the source spans and the line index
// beside it. Meant for one run: Build first, then TakeSpans and TakeLines, each of which moves its
// result out.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::string_view source) : source_(source), lines_(source) {}

  std::vector<MarkdownNode> Build(cmark_node* document) {
    nodes_.reserve(source_.size() / 16 + 1);  // about what mixed Markdown yields
    nodes_.emplace_back();
    nodes_[0].type = NodeType::kDocument;
    nodes_[0].block = true;
    struct Frame {
      cmark_node* node;
      int index;
      int depth;
      int quotes;  // enclosing block quotes, for the prefixes of continuation lines
    };
    // An explicit stack instead of recursion. A frame appends all children of its node in one go,
    // so siblings lie next to each other in the vector while their own children come later.
    std::vector<Frame> stack{{document, 0, 0, 0}};
    while (!stack.empty()) {
      Frame frame = stack.back();
      stack.pop_back();
      // The parser records tightness on the list, so an item asks its parent. It decides whether a
      // paragraph in the item becomes a kTextBlock or a kParagraph.
      bool tight_item =
          cmark_node_get_type(frame.node) == CMARK_NODE_ITEM || IsExtension(frame.node, "tasklist");
      tight_item = tight_item && cmark_node_parent(frame.node) != nullptr &&
                   cmark_node_get_list_tight(cmark_node_parent(frame.node)) != 0;
      int quotes = frame.quotes + (cmark_node_get_type(frame.node) == CMARK_NODE_BLOCK_QUOTE);
      int previous = -1;
      for (cmark_node* child = cmark_node_first_child(frame.node); child != nullptr;
           child = cmark_node_next(child)) {
        int index = static_cast<int>(nodes_.size());
        nodes_.push_back(Convert(child, tight_item, quotes));
        // The reference is taken after push_back, which may move the vector's storage and would
        // leave an earlier reference dangling.
        MarkdownNode& parent = nodes_[static_cast<size_t>(frame.index)];
        if (previous < 0) {
          parent.first_child = index;
        } else {
          nodes_[static_cast<size_t>(previous)].next_sibling = index;
        }
        ++parent.child_count;
        previous = index;
        // A node at depth 256 is still converted, but it gets no frame, so whatever lies below it
        // is missing from the tree and its child count stays 0.
        if (frame.depth + 1 < kMaxDepth && cmark_node_first_child(child) != nullptr) {
          stack.push_back({child, index, frame.depth + 1, quotes});
        }
      }
    }
    return std::move(nodes_);
  }

  std::vector<SourceSpan> TakeSpans() { return std::move(spans_); }
  // Build needs the index to find lines, so it can be taken just afterwards.
  LineIndex TakeLines() { return std::move(lines_); }

 private:
  // Compares the parser's name for the node type, because the extension types have no constants to
  // compare with here.
  static bool IsExtension(cmark_node* node, const char* name) {
    const char* type = cmark_node_get_type_string(node);
    return type != nullptr && std::strcmp(type, name) == 0;
  }

  // Bounds [begin, end) of a 1-based line, end after its newline; empty past the text.
  std::pair<size_t, size_t> Line(int line) const {
    const std::vector<size_t>& starts = lines_.starts();
    if (line < 1 || static_cast<size_t>(line) > starts.size())
      return {source_.size(), source_.size()};
    size_t begin = starts[static_cast<size_t>(line - 1)];
    size_t end = static_cast<size_t>(line) < starts.size() ? starts[static_cast<size_t>(line)]
                                                           : source_.size();
    return {begin, end};
  }
  int LineCount() const { return static_cast<int>(lines_.starts().size()); }

  // Where the text of a continuation line starts: past the block quote markers of the
  // enclosing quotes and the indentation of list items and of the paragraph itself.
  size_t ContentStart(size_t begin, size_t end, int quotes) const {
    size_t p = begin;
    // Each round skips blanks and then one ">", and the last round skips blanks alone: "> > text"
    // inside two quotes starts at 4. A continuation line written without its markers ends the loop
    // early.
    for (int q = 0; q <= quotes; ++q) {
      while (p < end && IsBlank(source_[p])) ++p;
      if (q == quotes || p >= end || source_[p] != '>') break;
      ++p;
    }
    return p;
  }

  static size_t TrimRightBlank(std::string_view source, size_t begin, size_t end) {
    while (end > begin &&
           (IsBlank(source[end - 1]) || source[end - 1] == '\n' || source[end - 1] == '\r')) {
      --end;
    }
    return end;
  }

  // The spans of a node must be added one after another, before those of the next node, since it
  // stores just the first place and a count. A start beyond the stop is pulled back to give an
  // empty span.
  void AddSpan(MarkdownNode& node, size_t start, size_t stop) {
    if (node.span_count == 0) node.span_begin = static_cast<uint32_t>(spans_.size());
    spans_.push_back({std::min(start, stop), stop});
    ++node.span_count;
  }

  // Text lines from first to last; the first starts at the parser's column.
  void AddTextLines(MarkdownNode& node, cmark_node* n, int first, int last, int quotes) {
    // The bound on LineCount ignores line numbers beyond the source.
    for (int line = first; line <= last && line <= LineCount(); ++line) {
      auto [begin, end] = Line(line);
      // The parser's columns are 1-based; the lower bound of 1 keeps a missing column from
      // wrapping below zero.
      size_t start =
          line == first
              ? std::min(end, begin + static_cast<size_t>(
                                          std::max(1, cmark_node_get_start_column(n)) - 1))
              : ContentStart(begin, end, quotes);
      AddSpan(node, start, end);
    }
  }

  bool IsSetextUnderline(size_t begin, size_t end, int quotes) const {
    size_t p = ContentStart(begin, end, quotes);
    size_t stop = TrimRightBlank(source_, p, end);
    // A blank line leaves p at stop and is no underline.
    if (p >= stop || (source_[p] != '=' && source_[p] != '-')) return false;
    for (size_t i = p; i < stop; ++i) {
      if (source_[i] != source_[p]) return false;
    }
    return true;
  }

  // The character at the heading's column tells the two forms apart: "#" means an ATX heading on
  // one line, anything else a setext heading that may span several. The markers stay out of the
  // spans in both.
  void AddHeadingLines(MarkdownNode& node, cmark_node* n, int quotes) {
    int first = cmark_node_get_start_line(n);
    auto [begin, end] = Line(first);
    size_t p =
        std::min(end, begin + static_cast<size_t>(std::max(1, cmark_node_get_start_column(n)) - 1));
    if (p < end && source_[p] == '#') {
      while (p < end && source_[p] == '#') ++p;
      while (p < end && IsBlank(source_[p])) ++p;
      size_t stop = TrimRightBlank(source_, p, end);
      size_t run = stop;
      while (run > p && source_[run - 1] == '#') --run;
      // A closing run of "#" counts as one just after a blank or when nothing precedes it: "## A
      // ##" keeps "A", while "# C#" keeps "C#".
      if (run < stop && (run == p || IsBlank(source_[run - 1]))) {
        stop = TrimRightBlank(source_, p, run);
      }
      // An empty heading gets no span, and the heading outline leaves it out for that reason.
      if (p < stop) AddSpan(node, p, stop);
      return;
    }
    // A setext heading: its text lines run up to the underline.
    int last = std::max(first, cmark_node_get_end_line(n));
    // Starts below the first line, so that line is text whatever it holds. If no underline is met,
    // all lines up to the last count as text.
    int underline = first + 1;
    while (underline <= last && underline <= LineCount()) {
      auto [b, e] = Line(underline);
      if (IsSetextUnderline(b, e, quotes)) break;
      ++underline;
    }
    AddTextLines(node, n, first, underline - 1, quotes);
  }

  // Code and HTML blocks: whole lines for the range, the parser's content as the text.
  void AddContentLines(MarkdownNode& node, int first, const char* literal) {
    node.literal = literal != nullptr ? literal : "";
    // The lines are counted from the content, which leaves the closing fence out: "a\n" is one
    // line, "a\nb" two. An empty code block has none and so gets no span.
    int count = static_cast<int>(std::count(node.literal.begin(), node.literal.end(), '\n'));
    if (!node.literal.empty() && node.literal.back() != '\n') ++count;
    for (int line = first; line < first + count && line <= LineCount(); ++line) {
      auto [begin, end] = Line(line);
      AddSpan(node, begin, end);
    }
  }

  void AddCellLine(MarkdownNode& node, cmark_node* n) {
    int start_column = cmark_node_get_start_column(n);
    int end_column = cmark_node_get_end_column(n);
    // Without usable columns the cell keeps no span rather than a made-up one.
    if (start_column <= 0 || end_column < start_column) return;
    auto [begin, end] = Line(cmark_node_get_start_line(n));
    size_t p = std::min(end, begin + static_cast<size_t>(start_column - 1));
    // The end column is 1-based and inclusive, which makes it the exclusive end when counted from
    // 0.
    size_t stop = std::min(end, begin + static_cast<size_t>(end_column));
    while (p < stop && IsBlank(source_[p])) ++p;
    stop = TrimRightBlank(source_, p, stop);
    if (p < stop) AddSpan(node, p, stop);
  }

  // The bullet is read from the source at the first item's position. A list without items, or a
  // character other than * and +, counts as "-".
  char BulletOf(cmark_node* list) const {
    cmark_node* item = cmark_node_first_child(list);
    if (item == nullptr) return '-';
    auto [begin, end] = Line(cmark_node_get_start_line(item));
    size_t p = begin + static_cast<size_t>(std::max(1, cmark_node_get_start_column(item)) - 1);
    return p < end && (source_[p] == '*' || source_[p] == '+') ? source_[p] : '-';
  }

  bool IsAutolink(cmark_node* link, std::string_view url) const {
    cmark_node* text = cmark_node_first_child(link);
    if (text == nullptr || cmark_node_next(text) != nullptr ||
        cmark_node_get_type(text) != CMARK_NODE_TEXT) {
      return false;
    }
    int line = cmark_node_get_start_line(link);
    int column = cmark_node_get_start_column(link);
    if (line > 0 && column > 0) {
      size_t at = Line(line).first + static_cast<size_t>(column - 1);
      if (at < source_.size() && source_[at] == '[') return false;  // a written link
    }
    const char* literal = cmark_node_get_literal(text);
    std::string_view shown = literal != nullptr ? literal : "";
    auto prefixed = [&](std::string_view prefix) {
      return url.size() == prefix.size() + shown.size() && url.substr(0, prefix.size()) == prefix &&
             url.substr(prefix.size()) == shown;
    };
    return shown == url || prefixed("mailto:") || prefixed("http://");
  }

  // Fills in one node without its links, which Build sets. Nodes with text lines get spans here;
  // lists, quotes, tables, breaks and inline nodes get none, so their extent has to come from
  // their descendants.
  MarkdownNode Convert(cmark_node* n, bool in_tight_item, int quotes) {
    MarkdownNode node;
    cmark_node_type type = cmark_node_get_type(n);
    node.block = (type & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK;
    auto literal = [n] {
      const char* text = cmark_node_get_literal(n);
      return std::string_view(text != nullptr ? text : "");
    };
    switch (type) {
      case CMARK_NODE_BLOCK_QUOTE:
        node.type = NodeType::kBlockquote;
        break;
      case CMARK_NODE_LIST:
        node.type = NodeType::kList;
        if (cmark_node_get_list_type(n) == CMARK_ORDERED_LIST) {
          // An ordered list stores its delimiter and a bullet list its bullet. MarkdownBlockAttrs
          // later tells the two apart by this character.
          node.list_marker = cmark_node_get_list_delim(n) == CMARK_PAREN_DELIM ? ')' : '.';
        } else {
          node.list_marker = BulletOf(n);
        }
        break;
      case CMARK_NODE_ITEM:
        node.type = NodeType::kListItem;
        break;
      case CMARK_NODE_CODE_BLOCK: {
        int length = 0;
        int offset = 0;
        char character = 0;
        bool fenced = cmark_node_get_fenced(n, &length, &offset, &character) != 0;
        node.type = fenced ? NodeType::kFencedCodeBlock : NodeType::kCodeBlock;
        if (fenced) {
          const char* info = cmark_node_get_fence_info(n);
          std::string_view word = info != nullptr ? info : "";
          // Keeps the first word of the info string: "cpp numbered" gives "cpp". Without a space,
          // find returns npos and the whole string is kept.
          node.language = word.substr(0, word.find(' '));
        }
        // Fenced content begins on the line after the opening fence, indented code on its own
        // first line.
        int first = cmark_node_get_start_line(n) + (fenced ? 1 : 0);
        AddContentLines(node, first, cmark_node_get_literal(n));
        break;
      }
      case CMARK_NODE_HTML_BLOCK:
        node.type = NodeType::kHTMLBlock;
        AddContentLines(node, cmark_node_get_start_line(n), cmark_node_get_literal(n));
        break;
      case CMARK_NODE_PARAGRAPH:
        node.type = in_tight_item ? NodeType::kTextBlock : NodeType::kParagraph;
        AddTextLines(node, n, cmark_node_get_start_line(n), cmark_node_get_end_line(n), quotes);
        break;
      case CMARK_NODE_HEADING:
        node.type = NodeType::kHeading;
        node.level = cmark_node_get_heading_level(n);
        AddHeadingLines(node, n, quotes);
        break;
      case CMARK_NODE_THEMATIC_BREAK:
        node.type = NodeType::kThematicBreak;
        break;
      case CMARK_NODE_TEXT:
        node.type = NodeType::kText;
        node.literal = literal();
        break;
      case CMARK_NODE_SOFTBREAK:
        node.type = NodeType::kSoftBreak;
        break;
      case CMARK_NODE_LINEBREAK:
        node.type = NodeType::kHardBreak;
        break;
      case CMARK_NODE_CODE:
        node.type = NodeType::kCodeSpan;
        node.literal = literal();
        break;
      case CMARK_NODE_HTML_INLINE:
        node.type = NodeType::kRawHTML;
        break;
      case CMARK_NODE_EMPH:
        node.type = NodeType::kEmphasis;
        break;
      case CMARK_NODE_STRONG:
        node.type = NodeType::kStrong;
        break;
      case CMARK_NODE_LINK: {
        const char* url = cmark_node_get_url(n);
        node.destination = url != nullptr ? url : "";
        node.type = IsAutolink(n, node.destination) ? NodeType::kAutoLink : NodeType::kLink;
        break;
      }
      case CMARK_NODE_IMAGE: {
        const char* url = cmark_node_get_url(n);
        node.destination = url != nullptr ? url : "";
        node.type = NodeType::kImage;
        break;
      }
      default:
        // Extension types get their values when they are registered, so they cannot be case labels
        // and are told apart by name.
        if (IsExtension(n, "table")) {
          node.type = NodeType::kTable;
        } else if (IsExtension(n, "table_header")) {
          node.type = NodeType::kTableHeader;
        } else if (IsExtension(n, "table_row")) {
          node.type = NodeType::kTableRow;
        } else if (IsExtension(n, "table_cell")) {
          node.type = NodeType::kTableCell;
          AddCellLine(node, n);
        } else if (IsExtension(n, "tasklist")) {
          node.type = NodeType::kListItem;
        } else if (IsExtension(n, "strikethrough")) {
          node.type = NodeType::kStrikethrough;
        } else {
          node.type = NodeType::kOther;
        }
        break;
    }
    return node;
  }

  std::string_view source_;
  LineIndex lines_;
  std::vector<MarkdownNode> nodes_;
  std::vector<SourceSpan> spans_;
};

}  // namespace

LineIndex::LineIndex(std::string_view source) {
  starts_.push_back(0);
  const char* const begin = source.data();
  const char* const end = begin + source.size();
  for (const char* at = begin; at < end;) {
    const void* found = std::memchr(at, '\n', static_cast<size_t>(end - at));
    if (found == nullptr) break;
    at = static_cast<const char*>(found) + 1;
    // A newline at the very end starts no further line here: "a\nb\n" gives starts 0 and 2, where
    // SplitLines returns a third, empty line.
    if (at < end) starts_.push_back(static_cast<size_t>(at - begin));
  }
}

int LineIndex::LineForOffset(int64_t offset) const {
  if (offset <= 0) return 1;
  auto it = std::upper_bound(starts_.begin(), starts_.end(), static_cast<size_t>(offset));
  return std::max(1, static_cast<int>(it - starts_.begin()));
}

// Builds the line index itself, for a caller that has none; ParseMarkdown passes the builder's to
// the other constructor.
MarkdownTree::MarkdownTree(std::string_view source, std::unique_ptr<char[]> text,
                           std::vector<MarkdownNode> nodes, std::vector<SourceSpan> spans)
    : MarkdownTree(source, LineIndex(source), std::move(text), std::move(nodes), std::move(spans)) {
}

MarkdownTree::MarkdownTree(std::string_view source, LineIndex lines, std::unique_ptr<char[]> text,
                           std::vector<MarkdownNode> nodes, std::vector<SourceSpan> spans)
    : source_(source),
      line_index_(std::move(lines)),
      text_(std::move(text)),
      nodes_(std::move(nodes)),
      spans_(std::move(spans)) {}

namespace {

// The parser's own tree costs several times the text, and the nodes need only their text
// values of it: those are copied into one buffer, and the parse goes when the tree is made.
std::unique_ptr<char[]> CopyTextValues(std::vector<MarkdownNode>& nodes) {
  // The total is summed first so that the buffer is allocated once and the views set into it stay
  // valid.
  size_t bytes = 0;
  for (const MarkdownNode& node : nodes) {
    bytes += node.literal.size() + node.destination.size() + node.language.size();
  }
  if (bytes == 0) {
    // Even an empty view may point into the parse's memory, so it is reset before that memory
    // goes.
    for (MarkdownNode& node : nodes) node.literal = node.destination = node.language = {};
    return nullptr;
  }
  // The buffer is left uncleared because the copies below fill every byte of it.
  auto text = std::make_unique_for_overwrite<char[]>(bytes);
  char* at = text.get();
  auto move = [&at](std::string_view& value) {
    if (value.empty()) {
      value = {};
      return;
    }
    std::memcpy(at, value.data(), value.size());
    value = std::string_view(at, value.size());
    at += value.size();
  };
  for (MarkdownNode& node : nodes) {
    move(node.literal);
    move(node.destination);
    move(node.language);
  }
  return text;
}

}  // namespace

MarkdownTree ParseMarkdown(std::string_view source) {
  // A lone carriage return ends a line for the parser but not for the engine, whose lines
  // are split at "\n" only: the parser sees a blank there, so both count lines alike.
  std::string patched;
  std::string_view input = source;
  // The "\r" of a "\r\n" pair is left alone. Swapping one byte for one byte keeps all offsets, so
  // the parser's columns also hold in the source. The text is copied just when a lone "\r" turns
  // up.
  for (size_t i = source.find('\r'); i != std::string_view::npos; i = source.find('\r', i + 1)) {
    if (i + 1 < source.size() && source[i + 1] == '\n') continue;
    if (patched.empty()) patched.assign(source);
    patched[i] = ' ';
    input = patched;
  }
  const std::vector<cmark_syntax_extension*>& extensions = Extensions();
  auto parsed = std::make_shared<internal::ParsedDocument>();
  // The builder works on the unpatched source, so spans and line starts refer to the caller's
  // text.
  TreeBuilder builder(source);
  std::vector<MarkdownNode> nodes;
  {
    // The reads of the tree's values may allocate too: they are made with the arena in use.
    UsingArena using_arena(&parsed->arena);
    cmark_parser* parser = cmark_parser_new_with_mem(CMARK_OPT_DEFAULT, &kArenaMemory);
    for (cmark_syntax_extension* ext : extensions) {
      cmark_parser_attach_syntax_extension(parser, ext);
    }
    cmark_parser_feed(parser, input.data(), input.size());
    parsed->document = cmark_parser_finish(parser);
    // The finished document does not depend on the parser, which can go before the tree is read.
    cmark_parser_free(parser);
    nodes = builder.Build(parsed->document);
  }
  // The nodes' views still point into the parse, so they must be moved to their own buffer before
  // parsed is reset.
  std::unique_ptr<char[]> text = CopyTextValues(nodes);
  parsed.reset();
  // The builder's index of the same source serves the tree.
  return MarkdownTree(source, builder.TakeLines(), std::move(text), std::move(nodes),
                      builder.TakeSpans());
}

// Names the node type as such, with one name for each kind; MarkdownBlockKind gives the block
// names, which merge some of them.
std::string_view ParserKindName(NodeType type) {
  switch (type) {
    case NodeType::kDocument:
      return "Document";
    case NodeType::kParagraph:
      return "Paragraph";
    case NodeType::kTextBlock:
      return "TextBlock";
    case NodeType::kHeading:
      return "Heading";
    case NodeType::kThematicBreak:
      return "ThematicBreak";
    case NodeType::kCodeBlock:
      return "CodeBlock";
    case NodeType::kFencedCodeBlock:
      return "FencedCodeBlock";
    case NodeType::kHTMLBlock:
      return "HTMLBlock";
    case NodeType::kBlockquote:
      return "Blockquote";
    case NodeType::kList:
      return "List";
    case NodeType::kListItem:
      return "ListItem";
    case NodeType::kTable:
      return "Table";
    case NodeType::kTableHeader:
      return "TableHeader";
    case NodeType::kTableRow:
      return "TableRow";
    case NodeType::kTableCell:
      return "TableCell";
    case NodeType::kText:
      return "Text";
    case NodeType::kSoftBreak:
      return "SoftBreak";
    case NodeType::kHardBreak:
      return "HardBreak";
    case NodeType::kCodeSpan:
      return "CodeSpan";
    case NodeType::kEmphasis:
      return "Emphasis";
    case NodeType::kStrong:
      return "Strong";
    case NodeType::kStrikethrough:
      return "Strikethrough";
    case NodeType::kLink:
      return "Link";
    case NodeType::kImage:
      return "Image";
    case NodeType::kAutoLink:
      return "AutoLink";
    case NodeType::kRawHTML:
      return "RawHTML";
    case NodeType::kOther:
      return "Other";
  }
  return "Other";
}

// Several types share a name: indented and fenced code are both "code", and a table header is
// "tableCell" just as a cell is.
std::string_view MarkdownBlockKind(const MarkdownNode& node) {
  switch (node.type) {
    case NodeType::kParagraph:
      return "paragraph";
    case NodeType::kHeading:
      return "heading";
    case NodeType::kThematicBreak:
      return "hr";
    case NodeType::kCodeBlock:
    case NodeType::kFencedCodeBlock:
      return "code";
    case NodeType::kHTMLBlock:
      return "html";
    case NodeType::kBlockquote:
      return "quote";
    case NodeType::kList:
      return "list";
    case NodeType::kListItem:
      return "listItem";
    case NodeType::kTable:
      return "table";
    case NodeType::kTableHeader:
    case NodeType::kTableCell:
      return "tableCell";
    case NodeType::kTableRow:
      return "tableRow";
    // Other kinds are the parser's name lower-cased.
    case NodeType::kDocument:
      return "document";
    case NodeType::kTextBlock:
      return "textblock";
    case NodeType::kText:
      return "text";
    case NodeType::kSoftBreak:
      return "softbreak";
    case NodeType::kHardBreak:
      return "hardbreak";
    case NodeType::kCodeSpan:
      return "codespan";
    case NodeType::kEmphasis:
      return "emphasis";
    case NodeType::kStrong:
      return "strong";
    case NodeType::kStrikethrough:
      return "strikethrough";
    case NodeType::kLink:
      return "link";
    case NodeType::kImage:
      return "image";
    case NodeType::kAutoLink:
      return "autolink";
    case NodeType::kRawHTML:
      return "rawhtml";
    case NodeType::kOther:
      return "other";
  }
  return "other";
}

// Narrower than the node's block flag: the document itself, the text of a tight list item and
// unknown types are blocks to the parser but not here.
bool IsMarkdownBlock(const MarkdownNode& node) {
  switch (node.type) {
    case NodeType::kThematicBreak:
    case NodeType::kCodeBlock:
    case NodeType::kFencedCodeBlock:
    case NodeType::kHTMLBlock:
    case NodeType::kList:
    case NodeType::kBlockquote:
    case NodeType::kTable:
    case NodeType::kHeading:
    case NodeType::kListItem:
    case NodeType::kTableRow:
    case NodeType::kParagraph:
    case NodeType::kTableHeader:
    case NodeType::kTableCell:
      return true;
    default:
      return false;
  }
}

bool IsCodeBlock(const MarkdownNode& node) {
  return node.type == NodeType::kCodeBlock || node.type == NodeType::kFencedCodeBlock;
}

// The child count is checked first, so FirstChild has a node to return. An image alone in a tight
// list item does not count, as its text is a kTextBlock.
bool IsImageParagraph(const MarkdownTree& tree, const MarkdownNode& node) {
  return node.type == NodeType::kParagraph && node.child_count == 1 &&
         tree.FirstChild(node)->type == NodeType::kImage;
}

std::optional<DocumentBlockAttrs> MarkdownBlockAttrs(const MarkdownNode& node) {
  DocumentBlockAttrs attrs;
  if (node.type == NodeType::kFencedCodeBlock) {
    attrs.language = std::string(strings::TrimSpace(node.language));
  } else if (node.type == NodeType::kList) {
    attrs.ordered = node.list_marker == '.' || node.list_marker == ')';
  }
  // A node with nothing to tell yields no attributes at all rather than an empty set.
  if (attrs.IsZero()) return std::nullopt;
  return attrs;
}

namespace {

// Recurses through the children, to a depth that Build has limited. Automatic links and raw HTML
// add nothing, while an image adds the text of its children.
void AppendText(const MarkdownTree& tree, const MarkdownNode& node, std::string& out) {
  switch (node.type) {
    case NodeType::kText:
      out += node.literal;
      return;
    case NodeType::kSoftBreak:
    case NodeType::kHardBreak:
      // Soft and hard breaks both become a newline, so "a" and "b" on two lines of a paragraph
      // give "a\nb".
      out += '\n';
      return;
    case NodeType::kCodeSpan:
      out += node.literal;
      return;
    case NodeType::kCodeBlock:
    case NodeType::kFencedCodeBlock:
      out += node.literal;
      return;
    case NodeType::kAutoLink:
    case NodeType::kRawHTML:
      return;
    default:
      for (int child : tree.Children(node)) AppendText(tree, tree.node(child), out);
  }
}

}  // namespace

std::string NodeText(const MarkdownTree& tree, const MarkdownNode& node) {
  if (IsCodeBlock(node)) {
    // The content of a code block ends with a newline that is no part of its text; all trailing
    // newlines are cut.
    return std::string(strings::TrimRight(node.literal, "\n"));
  }
  std::string out;
  for (int child : tree.Children(node)) AppendText(tree, tree.node(child), out);
  return out;
}

// Code and HTML blocks return the parser's content, other nodes their spans joined together. Quote
// markers and indentation on continuation lines lie outside the spans and are missing, and a node
// without spans gives an empty string.
std::string OwnMarkdown(const MarkdownTree& tree, const MarkdownNode& node) {
  if (IsCodeBlock(node) || node.type == NodeType::kHTMLBlock) return std::string(node.literal);
  std::string out;
  for (const SourceSpan& span : tree.Spans(node)) {
    out.append(tree.source().substr(span.start, span.stop - span.start));
  }
  return out;
}

DocumentLineRange NodeLineRange(const MarkdownTree& tree, const MarkdownNode& node) {
  std::span<const SourceSpan> spans = tree.Spans(node);
  if (spans.empty()) return {};
  const LineIndex& index = tree.line_index();
  const SourceSpan& last = spans.back();
  int64_t end = std::max(static_cast<int64_t>(last.start), static_cast<int64_t>(last.stop) - 1);
  return {index.LineForOffset(static_cast<int64_t>(spans.front().start)), index.LineForOffset(end)};
}

}  // namespace pluvo::markdownblocks
