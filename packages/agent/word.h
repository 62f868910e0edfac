// Word: a text drawn from a fixed vocabulary (a status, a kind, a role), with a type of its
// own per vocabulary. It may hold any text, so that validation can name a word it refuses.
//
//   agent::RunStatus status = agent::kRunRunning;
//   if (status == "running" && !status.Terminal()) { ... }
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace pluvo::agent {

struct RunStatusTag;

template <typename Tag>
class Word {
 public:
  Word() = default;
  Word(std::string value) : value_(std::move(value)) {}  // NOLINT: words read as text
  Word(std::string_view value) : value_(value) {}        // NOLINT
  Word(const char* value) : value_(value) {}             // NOLINT

  const std::string& String() const { return value_; }
  bool empty() const { return value_.empty(); }

  // "succeeded", "failed" and "cancelled" end a run.
  bool Terminal() const requires std::is_same_v<Tag, RunStatusTag> {
    return value_ == "succeeded" || value_ == "failed" || value_ == "cancelled";
  }

  bool operator==(const Word&) const = default;
  auto operator<=>(const Word&) const = default;

 private:
  std::string value_;
};

struct SessionStatusTag;
using SessionStatus = Word<struct SessionStatusTag>;
using RunStatus = Word<RunStatusTag>;

inline constexpr std::string_view kSessionActive = "active";
inline constexpr std::string_view kSessionArchived = "archived";

inline constexpr std::string_view kRunQueued = "queued";
inline constexpr std::string_view kRunRunning = "running";
inline constexpr std::string_view kRunSucceeded = "succeeded";
inline constexpr std::string_view kRunFailed = "failed";
inline constexpr std::string_view kRunCancelled = "cancelled";

}  // namespace pluvo::agent
