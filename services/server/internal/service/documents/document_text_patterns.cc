/*
 * Each accessor builds its RE2 on the first call and returns the same reference afterwards; C++
 * runs a function-local static's initializer once even when threads race to it.
 */
#include "services/server/internal/service/documents/document_text_patterns.h"

namespace pluvo::service::documents {
namespace {

const RE2& Compile(const char* pattern) {
  // Leaked on purpose: shared by every thread until the process ends.
  return *new RE2(pattern);
}

}  // namespace

const RE2& MentionLinkPattern() {
  static const RE2& re = Compile(R"(@\[([^\]]*)\]\((?:<[^>]+>|[^\s)]+)\))");
  return re;
}

const RE2& ImageLinePattern() {
  static const RE2& re = Compile(R"(^!\[([^\]]*)\]\((?:<([^>]+)>|([^\s)]+))\)$)");
  return re;
}

const RE2& PendingImagePlaceholderPattern() {
  static const RE2& re =
      Compile("^(?:quorvel-pluvo-section-image-pending|brenvo-cli-section-image-pending):");
  return re;
}

const RE2& EscapedMentionLinkPattern() {
  // A backslash and the character after it are taken as a pair, so in "@[a \] b](doc:2)" the label
  // ends at the second "]".
  static const RE2& re = Compile(R"(@\[(?:\\.|[^\]\\])*\]\((?:<([^>]+)>|([^\s)]+))\))");
  return re;
}

const RE2& ImageReferencePattern() {
  static const RE2& re =
      Compile(R"(!\[(?:\\.|[^\]\\])*\]\((?:<([^>]+)>|([^\s)]+))(?:\s+[^)]*)?\))");
  return re;
}

}  // namespace pluvo::service::documents
