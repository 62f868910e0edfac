#include "services/server/internal/service/documents/sections/fence_state.h"

namespace pluvo::service::documents::sections {
namespace {

// The line after its leading spaces, or nothing when it is indented four or more.
bool Unindented(std::string_view line, std::string_view* rest) {
  size_t spaces = 0;
  while (spaces < line.size() && line[spaces] == ' ') ++spaces;
  if (spaces > 3) return false;
  *rest = line.substr(spaces);
  return true;
}

int RunOf(std::string_view text, char c) {
  size_t n = 0;
  while (n < text.size() && text[n] == c) ++n;
  return static_cast<int>(n);
}

}  // namespace

void FenceState::Update(std::string_view line) {
  std::string_view rest;
  if (!Unindented(line, &rest)) return;
  if (!open) {
    if (rest.size() < 3 || (rest[0] != '`' && rest[0] != '~')) return;
    int run = RunOf(rest, rest[0]);
    // As the Markdown parser reads it: a backtick in a backtick fence's info string makes
    // the line a paragraph, so headings below it are structure.
    if (rest[0] == '`' && rest.find('`', run) != std::string_view::npos) return;
    if (run >= 3) {
      open = true;
      fence_char = rest[0];
      fence_length = run;
    }
    return;
  }
  if (rest.empty() || rest[0] != fence_char) return;
  if (RunOf(rest, fence_char) >= fence_length) *this = FenceState{};
}

}  // namespace pluvo::service::documents::sections
