// What the generation handler files share: the error mappings of the generation routes and
// the readers of their numeric parameters. Internal to this package.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "packages/base/error.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"

namespace pluvo::http::generationroutes::internal {

// The classified mapping: the status of the error's kind, "internal error" from 500 on.
void AnswerClassified(httpserver::Request& req, httpserver::ResponseWriter& w, const Error& err);
// The internal mapping: 500 "internal error" (logged), except the two project-state errors.
void AnswerInternal(httpserver::Request& req, httpserver::ResponseWriter& w, const Error& err);
// Deletions: the task store's still-active refusal answers 409, anything else by its
// generation kind (work still in flight 409 with its own words), else internally.
void AnswerDeletion(httpserver::Request& req, httpserver::ResponseWriter& w, const Error& err);

// A blank value is 0; a decimal integer of 0 or more is taken; anything else is nothing.
[[nodiscard]] std::optional<int64_t> ParseNonNegative(std::string_view text);
// The trimmed query value as ParseNonNegative reads it; otherwise answers 400 "<name> must be a
// non-negative number" and gives nothing.
[[nodiscard]] std::optional<int64_t> NonNegativeIntQuery(httpserver::Request& req,
                                                         httpserver::ResponseWriter& w,
                                                         std::string_view name);

}  // namespace pluvo::http::generationroutes::internal
