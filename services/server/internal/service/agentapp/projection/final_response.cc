/*
 * Splits an agent's answer into prose and a trailing JSON object, reads a message and a proposal
 * from that object, and masks runtime notices in chat states. ParseAgentFinalResponse calls
 * SplitAgentResponseObject, which walks the opening braces from right to left and asks one
 * ContainerScanner where the value at each of them ends. Going that way settles inner containers
 * before the ones around them, and the scanner carries their ends from one call to the next.
 * SanitizeAgentChatForDisplay stands apart from that path and edits a copy.
 */
#include "services/server/internal/service/agentapp/projection/final_response.h"

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

#include "packages/base/strings.h"

namespace pluvo::service::agentapp::projection {
namespace {

// Marks a container that is not valid JSON. No real end can equal npos, so the result of End can
// be compared directly with last + 1.
constexpr size_t kNoValue = std::string_view::npos;

// Where a JSON object or array that starts at a given position ends. Whether a value starts
// at a position does not depend on what surrounds it, so every container's answer is kept
// and a later scan that meets the container again jumps over it.
class ContainerScanner {
 public:
  explicit ContainerScanner(std::string_view text) : t_(text) {}

  // The end (one past the closing bracket) of the container at p, or kNoValue.
  size_t End(size_t p) {
    stack_.clear();
    // The caller must pass the position of a '{' or '[': Open reads the character there without a
    // bounds check and takes anything but '{' as the start of an array.
    i_ = p;
    switch (Open()) {
      case Opened::kSkipped:
        return i_;
      case Opened::kFailed:
        return kNoValue;
      case Opened::kOpened:
        break;
    }
    while (true) {
      SkipSpace();
      if (i_ >= t_.size()) return Fail();
      Frame& f = stack_.back();
      const char c = t_[i_];
      const bool object = f.close == '}';
      switch (f.state) {
        // An empty container closes here: "[]" ends in kFirst, while after the comma in "[1,]" the
        // state is kValue and the ']' fails as a scalar.
        case kFirst:
          if (c == f.close) {
            if (Close()) return i_;
            continue;
          }
          if (object) {
            if (!String()) return Fail();
            f.state = kColon;
            continue;
          }
          [[fallthrough]];
        case kValue: {
          // Set before Open, whose push_back may move the frames and leave f dangling. The parent
          // is then already waiting for a comma or its own bracket when the nested container has
          // closed or been skipped.
          f.state = kAfterValue;
          if (c == '{' || c == '[') {
            const Opened opened = Open();
            // A nested container already known to be broken breaks the ones around it. A skipped
            // one has moved i_ past its end and an opened one is now the top frame, so both just
            // continue.
            if (opened == Opened::kFailed) return Fail();
            continue;
          }
          if (!Scalar()) return Fail();
          continue;
        }
        case kColon:
          if (c != ':') return Fail();
          ++i_;
          f.state = kValue;
          continue;
        case kAfterValue:
          if (c == ',') {
            ++i_;
            f.state = object ? kKey : kValue;
            continue;
          }
          if (c != f.close) return Fail();
          if (Close()) return i_;
          continue;
        case kKey:
          if (c != '"' || !String()) return Fail();
          f.state = kColon;
          continue;
      }
    }
  }

 private:
  enum State { kFirst, kColon, kValue, kAfterValue, kKey };
  enum class Opened { kOpened, kSkipped, kFailed };
  struct Frame {
    size_t start;
    char close;
    State state;
  };

  Opened Open() {
    // In {"a":{"b":1}} the split asks for the brace at 5 first and its end, 12, is kept; the scan
    // from 0 then jumps from 5 to 12 and closes at 13.
    if (auto it = known_.find(i_); it != known_.end()) {
      if (it->second == kNoValue) return Opened::kFailed;
      i_ = it->second;
      return Opened::kSkipped;
    }
    stack_.push_back(Frame{i_, t_[i_] == '{' ? '}' : ']', kFirst});
    ++i_;
    return Opened::kOpened;
  }

  // True when the outermost container closed.
  bool Close() {
    ++i_;
    // Kept even if an outer container fails later, because the inner one is complete by itself: in
    // "[{} x" the object at 1 ends at 3 although the array has no end.
    known_[stack_.back().start] = i_;
    stack_.pop_back();
    return stack_.empty();
  }

  // Every open container holds the fault, so none of them is a value.
  size_t Fail() {
    for (const Frame& f : stack_) known_[f.start] = kNoValue;
    stack_.clear();
    return kNoValue;
  }

  void SkipSpace() {
    while (i_ < t_.size() &&
           (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) {
      ++i_;
    }
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsHex(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  bool String() {
    if (t_[i_] != '"') return false;
    ++i_;
    while (i_ < t_.size()) {
      // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get refused as
      // control characters where char is signed.
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= t_.size()) return false;
        const char e = t_[i_];
        if (e == 'u') {
          // Each round advances before it looks, so i_ rests on the fourth hex digit and the
          // shared ++i_ below steps past it, as it does for one-letter escapes.
          for (int k = 0; k < 4; ++k) {
            if (++i_ >= t_.size() || !IsHex(t_[i_])) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
      ++i_;
    }
    return false;
  }

  bool Literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool Digits() {
    const size_t from = i_;
    while (i_ < t_.size() && IsDigit(t_[i_])) ++i_;
    return i_ > from;
  }

  bool Number() {
    if (t_[i_] == '-') ++i_;
    if (i_ >= t_.size()) return false;
    // A leading zero stands alone: "01" stops after the 0, and the 1 is then refused in
    // kAfterValue.
    if (t_[i_] == '0') {
      ++i_;
    } else if (!Digits()) {
      return false;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (!Digits()) return false;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!Digits()) return false;
    }
    return true;
  }

  bool Scalar() {
    switch (t_[i_]) {
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return (t_[i_] == '-' || IsDigit(t_[i_])) && Number();
    }
  }

  // A view, so the text must outlive the scanner.
  std::string_view t_;
  size_t i_ = 0;
  std::vector<Frame> stack_;
  std::unordered_map<size_t, size_t> known_;
};

bool ReadsAsFinalResponse(std::string_view candidate, AgentFinalResponse* out) {
  return !json::UnmarshalComplete(candidate, out,
                                  json::DecodeOptions{.allow_unknown_fields = true});
}

// A code-fence opening that ends the prose belongs to the object after it.
std::string WithoutFenceOpening(std::string_view prose) {
  if (prose.ends_with("```") || prose.ends_with("```json")) {
    // The whole fence line goes: "Here:" followed by a line with the fence becomes "Here:", and
    // prose that is nothing but a fence line becomes empty.
    const size_t cut = prose.rfind('\n');
    return cut == std::string_view::npos ? std::string()
                                         : strings::TrimSpaceCopy(prose.substr(0, cut));
  }
  return std::string(prose);
}

}  // namespace

SplitResponse SplitAgentResponseObject(std::string_view text) {
  const std::string_view t = strings::TrimSpace(text);
  const size_t last = t.rfind('}');
  if (last == std::string_view::npos) return SplitResponse{.prose = std::string(t)};
  ContainerScanner scanner(t);
  // The check for 0 ends the walk; p - 1 would wrap to npos there and rfind would start again from
  // the right end.
  for (size_t p = t.rfind('{', last); p != std::string_view::npos;
       p = p == 0 ? std::string_view::npos : t.rfind('{', p - 1)) {
    // A nested object closes before the last brace and drops out here, so the walk goes on left to
    // the object around it.
    if (scanner.End(p) != last + 1) continue;
    const std::string_view candidate = t.substr(p, last + 1 - p);
    AgentFinalResponse response;
    if (!ReadsAsFinalResponse(candidate, &response)) continue;
    if (response.message.empty() && !response.proposed_document) continue;
    return SplitResponse{.prose = WithoutFenceOpening(strings::TrimSpace(t.substr(0, p))),
                         .object = std::string(candidate)};
  }
  return SplitResponse{.prose = std::string(t)};
}

ParsedFinalResponse ParseAgentFinalResponse(std::string_view text,
                                            const agentcontracts::AgentRunRequest& request) {
  const std::string_view t = strings::TrimSpace(text);
  // Blank input gives an empty message; the ready text stands in only when an object was found.
  if (t.empty()) return {};
  SplitResponse split = SplitAgentResponseObject(t);
  AgentFinalResponse response;
  if (split.object.empty() || !ReadsAsFinalResponse(split.object, &response)) {
    return ParsedFinalResponse{.message = std::string(t)};
  }
  ParsedFinalResponse parsed{.message = std::move(response.message)};
  if (parsed.message.empty()) parsed.message = std::move(split.prose);
  if (parsed.message.empty()) parsed.message = std::string(kFinalResponseReady);
  if (response.proposed_document) {
    agentcontracts::AgentDocumentProposal proposal = std::move(*response.proposed_document);
    // Only a document the run was given may be proposed: an id the answer names itself
    // could point at any document of the workspace.
    if (request.target && !request.target->document_id.empty()) {
      proposal.document_id = request.target->document_id;
    } else if (request.document) {
      proposal.document_id = request.document->id;
    } else {
      proposal.document_id.clear();
    }
    if (!proposal.document_id.empty() || !proposal.title.empty() || !proposal.content.empty()) {
      parsed.proposal = std::move(proposal);
    }
  }
  return parsed;
}

chat::AgentChatStateResponse SanitizeAgentChatForDisplay(
    const chat::AgentChatStateResponse& state) {
  chat::AgentChatStateResponse shown = state;
  const json::Raw notice(json::Marshal(std::string(kHiddenRuntimeNotice)));
  for (chat::AgentChatMessageRecord& m : shown.messages) {
    if (m.role != "assistant" || m.phase != agentcontracts::kPhaseCommentary || m.title != "Pi") {
      continue;
    }
    auto it = m.metadata.find("toolName");
    std::string tool;
    // A toolName that is not a JSON string, such as 5, fails to unmarshal and leaves the message
    // alone. The end() check must come first, since the later operands use the iterator.
    if (it == m.metadata.end() || json::Unmarshal(it->second.text(), &tool) ||
        strings::TrimSpace(tool) != "Pi") {
      continue;
    }
    m.content = std::string(kHiddenRuntimeNotice);
    // Assigns a new map instead of merging, so details under other keys do not reach the display.
    m.metadata = {{"toolName", json::Raw(R"("Pi")")}, {"outputResult", notice}};
  }
  for (chat::AgentChatActivityRecord& a : shown.activity) {
    if (a.label == "Pi") a.detail = std::string(kHiddenRuntimeNotice);
  }
  return shown;
}

}  // namespace pluvo::service::agentapp::projection
