#include "packages/markdownblocks/block_patterns.h"

namespace pluvo::markdownblocks {
namespace {

const RE2& Compile(const char* pattern) {
  // Leaked on purpose: shared by every thread until the process ends.
  return *new RE2(pattern);
}

// The engine's \s: ASCII white space without the vertical tab.
bool IsPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool IsMarkerIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

size_t SkipSpaces(std::string_view text, size_t i) {
  while (i < text.size() && IsPatternSpace(text[i])) ++i;
  return i;
}

// Whether text from i on is white space, "-->" and white space to its end.
bool ClosesMarker(std::string_view text, size_t i) {
  i = SkipSpaces(text, i);
  if (text.substr(i, 3) != "-->") return false;
  return SkipSpaces(text, i + 3) == text.size();
}

}  // namespace

const RE2& SavedBlockIDPattern() {
  static const RE2& re = Compile("^block_[a-f0-9]{20,32}$");
  return re;
}

const RE2& ATXHeadingPattern() {
  static const RE2& re = Compile("^ {0,3}#{1,6}(?:[\t ]|$)");
  return re;
}

const RE2& EngineMarkerPattern() {
  static const RE2& re = Compile(R"(^\s*<!--\s*section-id:\s*(section_[A-Za-z0-9_-]+)\s*-->\s*$)");
  return re;
}

bool MatchEngineMarker(std::string_view line, std::string* id) {
  size_t i = SkipSpaces(line, 0);
  if (line.substr(i, 4) != "<!--") return false;
  i = SkipSpaces(line, i + 4);
  constexpr std::string_view kKey = "section-id:";
  if (line.substr(i, kKey.size()) != kKey) return false;
  const size_t start = SkipSpaces(line, i + kKey.size());
  constexpr std::string_view kPrefix = "section_";
  if (line.substr(start, kPrefix.size()) != kPrefix) return false;
  const size_t first = start + kPrefix.size();
  size_t run = first;
  while (run < line.size() && IsMarkerIDChar(line[run])) ++run;
  // As the engine backtracks: the longest id after which the line still closes, its last
  // dashes perhaps those of "-->".
  for (size_t end = run; end > first; --end) {
    if (ClosesMarker(line, end)) {
      if (id != nullptr) id->assign(line.substr(start, end - start));
      return true;
    }
  }
  return false;
}

const RE2& OpeningFencePattern() {
  static const RE2& re = Compile("^ {0,3}(`{3,}|~{3,})");
  return re;
}

const RE2& ThematicBreakPattern() {
  static const RE2& re = Compile(R"(^ {0,3}((\*\s*){3,}|(-\s*){3,}|(_\s*){3,})$)");
  return re;
}

}  // namespace pluvo::markdownblocks
