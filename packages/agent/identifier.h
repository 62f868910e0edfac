// The agent identifiers: seven distinct text types that cannot stand in for each other (a
// SessionID is no RunID), and the rule that makes a text a valid identifier: non-empty after
// trimming, at most 200 bytes, valid UTF-8, free of white space and control characters.
//
//   agent::SessionID id("chat-1");
//   PLUVO_ASSIGN_OR_RETURN(std::string clean, agent::internal::NormalizeIdentifier("session id",
//                                                                              "  chat-1 "));
#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "packages/base/result.h"

namespace pluvo::agent {

// A plain text with a type of its own; String gives the value unchanged.
template <typename Tag>
class Identifier {
 public:
  Identifier() = default;
  explicit Identifier(std::string value) : value_(std::move(value)) {}
  explicit Identifier(std::string_view value) : value_(value) {}
  explicit Identifier(const char* value) : value_(value) {}

  const std::string& String() const { return value_; }
  bool empty() const { return value_.empty(); }

  auto operator<=>(const Identifier&) const = default;
  bool operator==(const Identifier&) const = default;

 private:
  std::string value_;
};

struct ProjectIDTag {};
struct SessionIDTag {};
struct RunIDTag {};
struct EventIDTag {};
struct InteractionIDTag {};
struct CapabilityIDTag {};
struct PromptSegmentIDTag {};

using ProjectID = Identifier<ProjectIDTag>;
using SessionID = Identifier<SessionIDTag>;
using RunID = Identifier<RunIDTag>;
using EventID = Identifier<EventIDTag>;
using InteractionID = Identifier<InteractionIDTag>;
using CapabilityID = Identifier<CapabilityIDTag>;
using PromptSegmentID = Identifier<PromptSegmentIDTag>;

namespace internal {

inline constexpr size_t kMaxIdentifierBytes = 200;
inline constexpr size_t kMaxTitleBytes = 200;
inline constexpr size_t kMaxMessageBytes = 1000;

// The trimmed value, or an error wrapping ErrInvalidArgument that names the field by label
// ("session id", "engine id", ...).
Result<std::string> NormalizeIdentifier(std::string_view label, std::string_view value);
// Fails with "invalid <label>" unless value is a valid identifier without surrounding blanks.
Error ValidateRequiredIdentifier(std::string_view label, std::string_view value);
// The same, accepting the empty text.
Error ValidateOptionalRunID(std::string_view label, std::string_view value);
// The trimmed text cut to at most limit bytes before a character it would split, trimmed
// again. Never fails.
std::string NormalizeOptionalText(std::string_view text, size_t limit);
// The longest prefix of text of at most limit bytes that is wholly valid UTF-8.
std::string_view ValidUTF8Prefix(std::string_view text, size_t limit);
// Empty once white space is trimmed from both ends.
bool Blank(std::string_view text);

}  // namespace internal
}  // namespace pluvo::agent
