// Readers of route parameters, project ids and id lists, and the rule that names the
// public files of the web client. The Required readers answer 400 themselves and give
// nothing, so the handler returns at once.
//
//   std::optional<std::string> id = request::RequiredPathParam(req, w, "documentId", "documentId");
//   if (!id) return;
//   std::optional<std::string> project = request::RequiredProjectID(req, w);
//   if (!project) return;
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"

namespace pluvo::http::request {

// The route parameter with white space trimmed; "" when the route has none by that name.
std::string PathParam(const httpserver::Request& req, std::string_view name);

// The trimmed parameter; when it is empty, answers 400 "缺少 <label>" and gives nothing.
std::optional<std::string> RequiredPathParam(httpserver::Request& req,
                                             httpserver::ResponseWriter& w, std::string_view name,
                                             std::string_view label);

// The project id from the route parameter projectId, else the query value projectId,
// cleaned. Answers 400 "缺少 projectId" without one and "invalid projectId" when cleaning
// leaves nothing.
std::optional<std::string> RequiredProjectID(httpserver::Request& req,
                                             httpserver::ResponseWriter& w);

// The same candidates, cleaned; "" without one. Never answers.
std::string OptionalProjectID(const httpserver::Request& req);

// The query's projectId of a route outside a project, trimmed; "" without one and for the
// agent layer's account-wide scope "global", which names no project.
std::string QueryProjectID(const httpserver::Request& req);

// The comma-separated ids of raw, trimmed, empty pieces dropped, order and repeats kept.
// An empty list means no ids were given.
std::vector<std::string> ParseDocumentIDsQuery(std::string_view raw);

// "/favicon.png", "/icon.png", or "/assets/" followed by a clean relative file path.
bool IsPublicWebAssetPath(std::string_view path);

}  // namespace pluvo::http::request
