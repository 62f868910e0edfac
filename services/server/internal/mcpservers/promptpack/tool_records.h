// The records of the prompt pack tools: the pack listing and contents the agent reads, and
// the change it asks to apply with the answer it gets. Members with omit-empty are optional
// in the tool's schema and left out of the JSON when empty; the change's JSON is also what
// its fingerprint hashes, so the member order is part of the contract.
//
//   promptpack::PromptPackChangeInput in{.operation = "create_pack"};
//   in.pack = promptpack::PromptPackDraftInput{.name = "My pack"};
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/json_record.h"

namespace pluvo::mcpservers::promptpack {

using Descriptions = std::pair<std::string_view, std::string_view>;

// The list tool takes no arguments, but AddPackTool deduces an input type from each operation, so
// an empty record stands in for one.
struct PromptPackListInput {
  static constexpr auto kJsonFields = std::make_tuple();
};

// The short form of an entry, without its content. None of the four members is omit-empty, so an
// entry without a title still carries the key "title".
struct PromptPackEntrySummary {
  std::string id;
  std::string kind;
  std::string slug;
  std::string title;
  using R = PromptPackEntrySummary;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &R::id), json::Field("kind", &R::kind),
                      json::Field("slug", &R::slug), json::Field("title", &R::title));
};

// Shared by the listing, the contents and the change answer, so a new member here shows up in all
// three.
struct PromptPackSummary {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::vector<PromptPackEntrySummary> entries;
  using R = PromptPackSummary;
  // A pack with no entries has no "entries" key at all, so a reader must take the missing key as
  // an empty list. The same holds for "description", while id, name and version are written even
  // when empty.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &R::id), json::Field("name", &R::name), json::Field("version", &R::version),
      json::Field("description", &R::description, json::kOmitEmpty),
      json::Field("entries", &R::entries, json::kOmitEmpty));
};

struct PromptPackListOutput {
  std::vector<PromptPackSummary> packs;
  using R = PromptPackListOutput;
  // Not omit-empty, unlike the entries of a summary: the key "packs" is there even when there are
  // no packs.
  static constexpr auto kJsonFields = std::make_tuple(json::Field("packs", &R::packs));
};

struct PromptPackGetInput {
  std::string pack_id;
  using R = PromptPackGetInput;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("packId", &R::pack_id));
  // Pairs are keyed by the JSON name ("packId"), not the C++ member name (pack_id). The array size
  // is written by hand: one pair too many does not compile, while a size set too high leaves empty
  // pairs at the end.
  static constexpr std::array<Descriptions, 1> kJsonDescriptions = {{
      {"packId", "本地可编辑技能包 id；必须来自 list_prompt_packs。"},
  }};
};

// The full form of an entry: the members of PromptPackEntryInput in the same order, with the id in
// front. That lets an agent read an entry here, edit it and send it back as the entry of an
// update, with the id moved to the change's entryId.
struct PromptPackEntryOutput {
  std::string id;
  std::string kind;
  std::string slug;
  std::string name;
  std::string title;
  std::string description;
  std::string category;
  std::string type;
  std::string content;
  using R = PromptPackEntryOutput;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &R::id), json::Field("kind", &R::kind), json::Field("slug", &R::slug),
      json::Field("name", &R::name, json::kOmitEmpty),
      json::Field("title", &R::title, json::kOmitEmpty),
      json::Field("description", &R::description, json::kOmitEmpty),
      json::Field("category", &R::category, json::kOmitEmpty),
      json::Field("type", &R::type, json::kOmitEmpty), json::Field("content", &R::content));
};

struct PromptPackContentsOutput {
  PromptPackSummary pack;
  std::vector<PromptPackEntryOutput> entries;
  using R = PromptPackContentsOutput;
  // The pack's own summary can list entries as well; the outer "entries" is the one whose records
  // carry content.
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("pack", &R::pack), json::Field("entries", &R::entries));
};

struct PromptPackDraftInput {
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  using R = PromptPackDraftInput;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("name", &R::name), json::Field("version", &R::version, json::kOmitEmpty),
      json::Field("author", &R::author, json::kOmitEmpty),
      json::Field("description", &R::description, json::kOmitEmpty));
  static constexpr std::array<Descriptions, 4> kJsonDescriptions = {{
      {"name", "技能包名称。"},
      {"version", "语义化版本，默认 1.0.0。"},
      {"author", "作者。"},
      {"description", "技能包说明。"},
  }};
};

// One record serves all three kinds, so only kind, slug and content are required, and the
// descriptions say which of the other members suit which kind. A prompt uses name, category and
// type, for example, while a skill or flow uses title and description.
struct PromptPackEntryInput {
  std::string kind;
  std::string slug;
  std::string name;
  std::string title;
  std::string description;
  std::string category;
  std::string type;
  std::string content;
  using R = PromptPackEntryInput;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("kind", &R::kind), json::Field("slug", &R::slug),
      json::Field("name", &R::name, json::kOmitEmpty),
      json::Field("title", &R::title, json::kOmitEmpty),
      json::Field("description", &R::description, json::kOmitEmpty),
      json::Field("category", &R::category, json::kOmitEmpty),
      json::Field("type", &R::type, json::kOmitEmpty), json::Field("content", &R::content));
  static constexpr std::array<Descriptions, 8> kJsonDescriptions = {{
      {"kind", "skill、prompt 或 flow。"},
      {"slug", "条目的稳定标识；修改时必须与原条目一致。"},
      {"name", "提示词的显示名称；技能可省略；工作流可与标题相同。"},
      {"title", "技能或工作流的标题。"},
      {"description", "技能或工作流的说明。"},
      {"category", "提示词分类，默认 extra。"},
      {"type", "提示词类型。"},
      {"content",
       "完整内容：技能为完整 SKILL.md，提示词为正文，工作流为完整 FlowDefinition JSON。"},
  }};
};

// The operation decides which other members matter: create_pack reads pack, create_entry needs
// packId and entry, and update_entry needs entryId too. The schema requires only operation, so it
// does not by itself reject an update_entry without an entryId.
struct PromptPackChangeInput {
  std::string operation;
  std::string pack_id;
  std::string entry_id;
  // Optional, so that a draft that was not sent differs from one sent with empty fields.
  std::optional<PromptPackDraftInput> pack;
  std::optional<PromptPackEntryInput> entry;
  // Zero means not given and is left out of the JSON; the default of 90 seconds and the range of
  // 30 to 600 stand only in the description below.
  int64_t timeout_seconds = 0;
  using R = PromptPackChangeInput;
  // With operation "create_pack" and a pack named "My pack", the JSON is
  // {"operation":"create_pack","pack":{"name":"My pack"}}. Renaming a field, or changing which
  // ones are omit-empty, alters these bytes for the same request. This goes for the nested draft
  // and entry records too, as their JSON is embedded here.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("operation", &R::operation), json::Field("packId", &R::pack_id, json::kOmitEmpty),
      json::Field("entryId", &R::entry_id, json::kOmitEmpty),
      json::Field("pack", &R::pack, json::kOmitEmpty),
      json::Field("entry", &R::entry, json::kOmitEmpty),
      json::Field("timeoutSeconds", &R::timeout_seconds, json::kOmitEmpty));
  static constexpr std::array<Descriptions, 6> kJsonDescriptions = {{
      {"operation", "create_pack、create_entry 或 update_entry。"},
      {"packId", "目标本地技能包；create_pack 可省略，服务端会生成稳定 id。"},
      {"entryId", "update_entry 必填；必须来自 get_prompt_pack。"},
      {"pack", "create_pack 的技能包信息。"},
      {"entry", "create_entry 或 update_entry 的完整条目。"},
      {"timeoutSeconds",
       "等待页面确认的秒数，默认 90（30 到 600）；未确认即结束时返回 expired，确认卡立即失效。"},
  }};
};

// Only status is sure to be in the JSON, so a reader must cope with any of the other members
// missing.
struct PromptPackChangeOutput {
  std::string status;
  std::string selection_id;
  std::string fingerprint;
  std::string message;
  std::optional<PromptPackSummary> pack;
  std::optional<PromptPackEntryOutput> entry;
  // False counts as empty, so the key appears only as true and its absence means false.
  bool replayed = false;
  using R = PromptPackChangeOutput;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("status", &R::status),
                      json::Field("selectionId", &R::selection_id, json::kOmitEmpty),
                      json::Field("fingerprint", &R::fingerprint, json::kOmitEmpty),
                      json::Field("message", &R::message, json::kOmitEmpty),
                      json::Field("pack", &R::pack, json::kOmitEmpty),
                      json::Field("entry", &R::entry, json::kOmitEmpty),
                      json::Field("replayed", &R::replayed, json::kOmitEmpty));
};

}  // namespace pluvo::mcpservers::promptpack
