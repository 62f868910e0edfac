/*
 * Cleans a requested name, or builds one from the cleaned title and a local time stamp. The 60
 * code point limit covers the title part alone, so a default name can reach 76 with its
 * 16-character stamp.
 */
#include "services/server/internal/service/draftexport/draft_names.h"

#include <time.h>

#include "packages/base/strings.h"
#include "packages/base/utf8.h"

namespace pluvo::service::draftexport {
namespace {

constexpr size_t kMaxDraftNameRunes = 60;
constexpr std::string_view kReservedCharacters = "\"*/:<>?\\|";

}  // namespace

std::string SanitizeDraftName(std::string_view name) {
  std::string text = strings::TrimSpaceCopy(name);
  for (char& c : text) {
    if (kReservedCharacters.find(c) != std::string_view::npos) c = ' ';
  }
  // Replaced characters are blanks by now, so they merge with the white space around them.
  std::string joined = strings::JoinStrings(strings::Fields(text), " ");
  if (utf8::CountRunes(joined) > kMaxDraftNameRunes) {
    // The cut can land just after a blank, hence the second trim.
    joined = strings::TrimSpaceCopy(utf8::TruncateRunes(joined, kMaxDraftNameRunes));
  }
  return joined;
}

std::string DefaultDraftName(std::string_view title, std::chrono::system_clock::time_point now) {
  std::string base = SanitizeDraftName(title);
  if (base.empty()) base = "剪映草稿";
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  localtime_r(&seconds, &local);
  char stamp[32] = {};
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return base + "-" + stamp;
}

}  // namespace pluvo::service::draftexport
