/*
 * Compiles each line pattern on the first call of its function and returns that same RE2 by
 * reference on later calls.
 */
#include "packages/mcp/documents/block_patterns.h"

namespace pluvo::mcp::documents {
namespace {

const RE2& Compile(const char* pattern) {
  // Leaked on purpose: shared by every thread until the process ends.
  return *new RE2(pattern);
}

}  // namespace

const RE2& SavedBlockIDPattern() {
  static const RE2& re = Compile("^block_[a-f0-9]{20,32}$");
  return re;
}

// The marks must be followed by a blank or the line's end: "## a" and "##" match, "#tag" does not.
const RE2& ATXHeadingPattern() {
  static const RE2& re = Compile("^ {0,3}#{1,6}(?:[\t ]|$)");
  return re;
}

const RE2& EngineMarkerPattern() {
  static const RE2& re = Compile(R"(^\s*<!--\s*section-id:\s*(section_[A-Za-z0-9_-]+)\s*-->\s*$)");
  return re;
}

const RE2& OpeningFencePattern() {
  static const RE2& re = Compile("^ {0,3}(`{3,}|~{3,})");
  return re;
}

// One mark must repeat: "* * *" matches, "*-*" does not.
const RE2& ThematicBreakPattern() {
  static const RE2& re = Compile(R"(^ {0,3}((\*\s*){3,}|(-\s*){3,}|(_\s*){3,})$)");
  return re;
}

}  // namespace pluvo::mcp::documents
