// Document categories: the accepted values, their checks, and the category a document's
// names suggest (file name, title, folder) when the user gave none.
//
//   PLUVO_TRY(documentrecords::ValidateDocumentCategory(request.category));
//   std::string category =
//       documentrecords::InferBusinessDocumentCategoryFromHints({title, filename});
//   if (documentrecords::HasReferenceDocumentHint({filename})) {
//     category = documentrecords::kCategoryReference;
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"

namespace pluvo::service::documentrecords {

inline constexpr std::string_view kCategoryCharacter = "character";
inline constexpr std::string_view kCategoryScene = "scene";
inline constexpr std::string_view kCategoryProp = "prop";
inline constexpr std::string_view kCategoryStoryboard = "storyboard";
inline constexpr std::string_view kCategoryScreenplay = "screenplay";
inline constexpr std::string_view kCategoryReference = "reference";

// The reserved id of a project's overview document.
inline constexpr std::string_view kOverviewDocumentID = "overview";

inline const Error ErrDocumentCategoryRequired =
    Sentinel("document category is required", ErrorKind::kInvalidInput);

// Trimmed and lower-cased: the stored form.
[[nodiscard]] std::string NormalizeDocumentCategoryValue(std::string_view category);

// Accepts the empty category and the six above (after normalising); otherwise
// "unsupported document category: <normalised value>".
[[nodiscard]] Error ValidateDocumentCategory(std::string_view category);
// The same, refusing the empty category with ErrDocumentCategoryRequired.
[[nodiscard]] Error ValidateRequiredDocumentCategory(std::string_view category);

// Hints are matched after each is trimmed, lower-cased, stripped of its file extension and
// has the separators \ / _ - · ｜ | : ： ( ) （ ） turned into blanks.
// The category the hints name, by phrase anywhere in them first and by whole word second,
// rows tried in the order storyboard, character, scene, prop, screenplay; empty when none
// matches. Never gives "reference".
[[nodiscard]] std::string InferBusinessDocumentCategoryFromHints(
    const std::vector<std::string>& hints);
// True when the hints hold a phrase of reference or source material.
[[nodiscard]] bool HasReferenceDocumentHint(const std::vector<std::string>& hints);

}  // namespace pluvo::service::documentrecords
