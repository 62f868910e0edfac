/*
 * Turns free text into single directory names, and times into month folders. The name builders
 * share one pattern: trim, replace refused bytes with dashes, strip the edges, and fall back to a
 * fixed word when nothing remains. Generation names build on tool names, and the month comes from
 * the given time or else from the clock.
 */
#include "services/server/internal/service/workspacepaths/path_names.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "packages/base/filepath.h"
#include "packages/base/strings.h"
#include "packages/base/time_text.h"
#include "packages/base/url.h"
#include "services/server/internal/domain/project_id.h"

namespace pluvo::service::workspacepaths {

namespace {

// Spelled-out ranges keep the result independent of the locale and accept negative char values,
// which the standard isalnum does not.
bool IsASCIIAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Replaces every run of bytes that keep() refuses with one "-". Runs of multi-byte
// characters are runs of bytes, so a character never turns into several dashes.
template <typename Keep>
std::string CollapseRuns(std::string_view text, Keep keep) {
  // Each input byte adds at most one output byte, so this reservation is enough.
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (char c : text) {
    // Dashes that keep() accepts are copied singly and end a run, so "a- b" becomes "a--b" where
    // dashes are kept and "a-b" where they are refused.
    if (keep(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  return out;
}

// The offset in seconds east of UTC that an RFC 3339 text ends with ("Z" or ±hh:mm).
int OffsetSeconds(std::string_view text) {
  // Expects text that has already parsed, so the digits are not checked again. "+05:30" gives 5 *
  // 3600 + 30 * 60 = 19800, and a text ending in "Z" has no sign six characters from its end and
  // gives 0.
  if (text.size() < 6) return 0;
  std::string_view tail = text.substr(text.size() - 6);
  if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':') return 0;
  int hours = (tail[1] - '0') * 10 + (tail[2] - '0');
  int minutes = (tail[4] - '0') * 10 + (tail[5] - '0');
  int seconds = hours * 3600 + minutes * 60;
  return tail[0] == '-' ? -seconds : seconds;
}

std::string YearMonth(int year, unsigned month) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%04d-%02u", year, month);
  return buf;
}

}  // namespace

std::string AssetPathSegment(std::string_view value, std::string_view fallback) {
  std::string text(strings::TrimSpace(value));
  // A value given percent-encoded (by query rules) is taken decoded.
  if (std::optional<std::string> decoded = PercentDecode(text, true)) text = std::move(*decoded);
  // Has to follow the decoding, which can itself produce separators: "..%2Fetc" becomes "../etc",
  // then "..-etc", and the trim below leaves "etc".
  for (char& c : text) {
    if (c == '/' || c == '\\') c = '-';
  }
  std::string safe = CollapseRuns(
      text, [](char c) { return IsASCIIAlnum(c) || c == '.' || c == '_' || c == '-'; });
  // Trimming dots also rules out "." and ".." as results.
  std::string_view trimmed = strings::Trim(safe, ".- ");
  if (!trimmed.empty()) return std::string(trimmed);
  std::string_view fallback_trimmed = strings::TrimSpace(fallback);
  if (!fallback_trimmed.empty()) return std::string(fallback_trimmed);
  return "ungrouped";
}

std::string StudioToolDirName(std::string_view tool) {
  std::string text = strings::ReplaceAll(strings::ToLower(strings::TrimSpace(tool)), ".", "-");
  // Dashes are refused here too, so they merge with their neighbours: "A--b!" becomes "a-b-" and
  // then "a-b".
  std::string safe =
      CollapseRuns(text, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
  std::string_view trimmed = strings::Trim(safe, "-");
  if (trimmed.empty()) return "unknown-tool";
  return std::string(trimmed);
}

std::string StudioGenerationDirName(std::string_view kind) {
  std::string word = strings::ToLower(strings::TrimSpace(kind));
  if (word == "text" || word == "image" || word == "video") return word + "-generation";
  std::string name = StudioToolDirName(kind);
  // The placeholder for an empty name is caught so that it never becomes part of a folder name.
  if (name == "unknown-tool") return "generation";
  return name + "-generation";
}

std::string FallbackWorkspaceID(std::string_view path) {
  std::string id = domain::CleanProjectID(filepath::Base(path));
  if (id.empty()) id = "workspace";
  return "workspace-" + strings::ToLower(id);
}

std::string RunMonth(std::string_view time_text) {
  std::string_view text = strings::TrimSpace(time_text);
  if (!text.empty()) {
    if (Result<Time> parsed = ParseRFC3339(text); parsed.ok()) {
      // The parsed time is an instant, so the written offset is added back to get the writer's
      // calendar date. "2024-01-31T23:30:00-05:00" is already February in UTC but is filed under
      // "2024-01".
      auto local = parsed->time_point() + std::chrono::seconds(OffsetSeconds(text));
      // Rounding down, not toward zero, keeps times before 1970 on their own day.
      std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(local)};
      return YearMonth(static_cast<int>(day.year()), static_cast<unsigned>(day.month()));
    }
  }
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 give "2025-01".
  return YearMonth(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1));
}

}  // namespace pluvo::service::workspacepaths
