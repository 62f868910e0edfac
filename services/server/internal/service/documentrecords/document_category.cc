/*
 * Checks document categories against a fixed list and guesses one from free-text hints such as
 * titles and file names. Both guessing functions first fold their hints into one normalised text
 * through HintText. The category guess then searches InferenceTable twice, phrases before whole
 * words, while the reference check looks for its own phrases and ignores the table.
 */
#include "services/server/internal/service/documentrecords/document_category.h"

#include <array>

#include "packages/base/clip.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::service::documentrecords {
namespace {

struct InferenceRow {
  std::string_view category;
  std::vector<std::string_view> phrases;  // matched anywhere in the hint text
  std::vector<std::string_view> words;    // matched against whole words
};

// Row order decides ties between categories; order within a row does not change the result. A term
// listed only under words must stand alone: "场景" gives scene, but "场景一" matches nothing.
const std::vector<InferenceRow>& InferenceTable() {
  static const std::vector<InferenceRow> table = {
      {kCategoryStoryboard,
       {"分镜脚本", "分镜文档", "分镜设定", "分镜清单", "分镜表", "分镜", "镜头脚本", "镜头清单",
        "storyboard", "shot list"},
       {"分镜"}},
      {kCategoryCharacter,
       {"角色设定", "角色档案", "角色文档", "角色清单", "角色表", "人物设定", "人物档案",
        "人物文档", "人物清单", "人物表", "character bible", "characters", "character"},
       {"角色", "人物"}},
      {kCategoryScene,
       {"场景设定", "场景档案", "场景文档", "场景清单", "场景提取", "场景表", "地点设定",
        "地点清单", "scene bible", "scenes", "scene"},
       {"场景", "地点"}},
      {kCategoryProp,
       {"道具设定", "道具档案", "道具文档", "道具清单", "道具提取", "道具表", "prop bible", "props",
        "prop"},
       {"道具"}},
      {kCategoryScreenplay,
       {"动漫剧本", "短剧剧本", "影视剧本", "分集剧本", "剧本", "screenplay", "script"},
       {"剧本"}},
  };
  return table;
}

constexpr std::array<std::string_view, 9> kReferencePhrases = {
    "参考", "资料", "素材", "原文", "原始", "小说", "source", "reference", "material"};

constexpr std::array<std::string_view, 13> kHintSeparators = {"\\", "/",  "_", "-", "·",  "｜", "|",
                                                              ":",  "：", "(", ")", "（", "）"};

constexpr std::array<std::string_view, 7> kCategories = {"",
                                                         kCategoryCharacter,
                                                         kCategoryScene,
                                                         kCategoryProp,
                                                         kCategoryStoryboard,
                                                         kCategoryScreenplay,
                                                         kCategoryReference};

// "Shot-List" becomes "shot-list", then "shot list", which is the form the table's phrases are
// written in. New phrases must be lower case and free of separators to match.
std::string NormalizeHint(std::string_view hint) {
  std::string text = strings::ToLower(strings::TrimSpace(hint));
  // A file-name extension: from the last dot on, unless a path separator follows it.
  size_t dot = text.rfind('.');
  // This must run before the separators are replaced, because the slash test needs the path
  // intact. Only "/" counts, so a backslash after the last dot does not stop the cut.
  if (dot != std::string::npos && text.find('/', dot) == std::string::npos) text.resize(dot);
  for (std::string_view separator : kHintSeparators) {
    text = strings::ReplaceAll(text, separator, " ");
  }
  // Splitting and rejoining collapses runs of blanks, so a phrase with one blank still matches
  // "shot - list".
  return strings::JoinStrings(strings::Fields(text), " ");
}

// The non-empty normalised hints joined by single blanks.
std::string HintText(const std::vector<std::string>& hints) {
  std::vector<std::string> parts;
  for (const std::string& hint : hints) {
    if (strings::TrimSpace(hint).empty()) continue;
    std::string normalized = NormalizeHint(hint);
    // A hint such as ".md" is nothing but extension and ends up empty here.
    if (!normalized.empty()) parts.push_back(std::move(normalized));
  }
  // Since hints are joined, a phrase may span two of them: {"shot", "list"} reads as "shot list"
  // and gives storyboard.
  return strings::JoinStrings(parts, " ");
}

}  // namespace

std::string NormalizeDocumentCategoryValue(std::string_view category) {
  return strings::ToLower(strings::TrimSpace(category));
}

Error ValidateDocumentCategory(std::string_view category) {
  const std::string normalized = NormalizeDocumentCategoryValue(category);
  // The list contains the empty string, which is how a blank category passes.
  for (std::string_view accepted : kCategories) {
    if (normalized == accepted) return Error();
  }
  return KindErrorf(ErrorKind::kInvalidInput, "unsupported document category: %s",
                    ClipForMessage(normalized));
}

Error ValidateRequiredDocumentCategory(std::string_view category) {
  // Emptiness is tested first because the general check below would accept it.
  if (NormalizeDocumentCategoryValue(category).empty()) return ErrDocumentCategoryRequired;
  return ValidateDocumentCategory(category);
}

std::string InferBusinessDocumentCategoryFromHints(const std::vector<std::string>& hints) {
  const std::string text = HintText(hints);
  if (text.empty()) return "";
  // All rows are tried by phrase before any by word, so {"场景", "剧本"} gives screenplay: "剧本" is a
  // phrase, while "场景" counts only as a word, although its row comes earlier.
  for (const InferenceRow& row : InferenceTable()) {
    for (std::string_view phrase : row.phrases) {
      if (strings::Contains(text, phrase)) return std::string(row.category);
    }
  }
  // This pass can only add character, scene or prop, as the words of the other two rows are also
  // phrases.
  const std::vector<std::string> words = strings::Fields(text);
  for (const InferenceRow& row : InferenceTable()) {
    for (std::string_view want : row.words) {
      for (const std::string& word : words) {
        if (word == want) return std::string(row.category);
      }
    }
  }
  return "";
}

// Independent of the category guess: "小说剧本" is true here and also infers screenplay, so the caller
// chooses which wins.
bool HasReferenceDocumentHint(const std::vector<std::string>& hints) {
  const std::string text = HintText(hints);
  for (std::string_view phrase : kReferencePhrases) {
    if (strings::Contains(text, phrase)) return true;
  }
  return false;
}

}  // namespace pluvo::service::documentrecords
