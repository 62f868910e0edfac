/*
 * Turns git's raw output into progress reports. GitProgressWriter gathers bytes until a line ends,
 * then Report passes the line to ParseProgress, which keeps nothing between calls, so each report
 * rests on one line alone. The writer's mutex covers both the pending text and the call to the
 * reporter. TailBuffer stands apart from this path and has no lock of its own.
 */
#include "packages/runtime/source/progress.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "packages/base/strings.h"

namespace pluvo::runtime::source::internal {
namespace {

const RE2& Percent() {
  static const RE2* re = new RE2(R"(([0-9]{1,3})%)");
  return *re;
}
const RE2& Count() {
  static const RE2* re = new RE2(R"(\(([0-9]+)/([0-9]+)\))");
  return *re;
}
const RE2& Rate() {
  static const RE2* re = new RE2(R"(([0-9]+(?:\.[0-9]+)?)\s*(bytes|[KMGTP]iB)/s)");
  return *re;
}
const RE2& Size() {
  // Also matches the number in a rate such as 2.00 MiB/s, so ParseProgress applies it only to the
  // left of the bar.
  static const RE2* re = new RE2(R"(([0-9]+(?:\.[0-9]+)?)\s*(bytes|[KMGTP]iB))");
  return *re;
}

int64_t ToInt(const std::string& digits) { return std::strtoll(digits.c_str(), nullptr, 10); }

// 1.50 and MiB give 1.5 * 1048576 = 1572864; a fraction of a byte is cut off.
int64_t SizeBytes(const std::string& number, const std::string& unit) {
  char* end = nullptr;
  double value = std::strtod(number.c_str(), &end);
  if (end == number.c_str() || *end != '\0') return 0;
  double scale = 1;
  if (unit == "KiB") scale = 1024.0;
  if (unit == "MiB") scale = 1048576.0;
  if (unit == "GiB") scale = std::ldexp(1.0, 30);
  if (unit == "TiB") scale = std::ldexp(1.0, 40);
  if (unit == "PiB") scale = std::ldexp(1.0, 50);
  return static_cast<int64_t>(value * scale);
}

struct Phase {
  const char* text;
  const char* message;
};
constexpr Phase kPhases[] = {
    {"Receiving objects", "正在接收 Git 对象"},
    {"Resolving deltas", "正在解析 Git 增量"},
    {"Counting objects", "远端正在统计 Git 对象"},
    {"Compressing objects", "远端正在压缩 Git 对象"},
    {"Enumerating objects", "远端正在枚举 Git 对象"},
};

}  // namespace

void TailBuffer::Write(std::string_view data) {
  if (limit_ <= 0) return;
  const size_t limit = static_cast<size_t>(limit_);
  if (data.size() >= limit) {
    value_.assign(data.substr(data.size() - limit));
    return;
  }
  // Here data is shorter than limit, so the erased count never exceeds what is held: with limit
  // 10, 8 held and 5 arriving, 3 go and 10 remain.
  if (value_.size() + data.size() > limit) value_.erase(0, value_.size() + data.size() - limit);
  value_.append(data);
}

std::optional<Progress> ParseProgress(std::string_view piece) {
  piece = strings::TrimSpace(piece);
  if (strings::HasPrefix(piece, "remote:")) {
    piece = strings::TrimSpace(piece.substr(7));
  }
  const Phase* phase = nullptr;
  for (const Phase& p : kPhases) {
    if (strings::Contains(piece, p.text)) {
      phase = &p;
      break;
    }
  }
  if (phase == nullptr) return std::nullopt;
  Progress progress{.message = phase->message};
  re2::StringPiece text(piece.data(), piece.size());
  std::string a, b;
  // The exact count wins over the percentage: "45% (450/1000)" gives 450 of 1000, "45%" alone
  // gives 45 of 100. With neither, both numbers stay 0.
  if (RE2::PartialMatch(text, Count(), &a, &b)) {
    progress.completed = ToInt(a);
    progress.total = ToInt(b);
  } else if (RE2::PartialMatch(text, Percent(), &a)) {
    progress.completed = ToInt(a);
    progress.total = 100;
  }
  if (RE2::PartialMatch(text, Rate(), &a, &b)) progress.bytes_per_second = SizeBytes(a, b);
  if (size_t bar = piece.find('|'); bar != std::string_view::npos) {
    re2::StringPiece before(piece.data(), bar);
    std::string last_number, last_unit;
    while (RE2::FindAndConsume(&before, Size(), &a, &b)) {
      last_number = a;
      last_unit = b;
    }
    if (!last_number.empty()) progress.bytes_transferred = SizeBytes(last_number, last_unit);
  }
  return progress;
}

// A chunk that ends mid-line leaves its tail in pending_ for the next call; "\r\n" yields an extra
// empty piece, which names no phase.
void GitProgressWriter::Write(std::string_view data) {
  std::vector<std::string> pieces;
  {
    std::lock_guard lock(mu_);
    pending_.append(data);
    size_t start = 0;
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i] == '\r' || pending_[i] == '\n') {
        pieces.push_back(pending_.substr(start, i - start));
        start = i + 1;
      }
    }
    pending_.erase(0, start);
    // The reporter runs under mu_, so reports keep the order of the lines, and it must not write
    // to this same writer.
    for (const std::string& piece : pieces) Report(piece);
  }
}

void GitProgressWriter::Flush() {
  std::lock_guard lock(mu_);
  std::string rest = std::move(pending_);
  // A moved-from string has unspecified content, so it is cleared before reuse.
  pending_.clear();
  Report(rest);
}

void GitProgressWriter::Report(std::string_view piece) {
  if (!reporter_) return;
  if (std::optional<Progress> progress = ParseProgress(piece)) reporter_(*progress);
}

}  // namespace pluvo::runtime::source::internal
