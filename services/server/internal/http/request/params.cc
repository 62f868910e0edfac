/*
 * Reads ids from route parameters and query strings, trimming white space before a value is judged
 * empty. For the required and optional project id, one helper picks the first candidate that is
 * not blank and domain cleaning then gives it its final form. A missing candidate and one that
 * cleans to nothing stay distinct: the required reader answers each with its own 400, while the
 * optional one gives an empty string for both.
 */
#include "services/server/internal/http/request/params.h"

#include "packages/base/strings.h"
#include "packages/base/utf8.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::request {
namespace {

// The first project-id candidate that is not blank: the route's, then the query's.
std::optional<std::string> ProjectIDCandidate(const httpserver::Request& req) {
  std::string from_route = PathParam(req, "projectId");
  if (!from_route.empty()) return from_route;
  std::string from_query(strings::TrimSpace(req.Query("projectId")));
  if (!from_query.empty()) return from_query;
  return std::nullopt;
}

}  // namespace

std::string PathParam(const httpserver::Request& req, std::string_view name) {
  return std::string(strings::TrimSpace(req.Param(name)));
}

std::optional<std::string> RequiredPathParam(httpserver::Request& req,
                                             httpserver::ResponseWriter& w, std::string_view name,
                                             std::string_view label) {
  std::string value = PathParam(req, name);
  if (value.empty()) {
    response::Error(req, w, 400, "缺少 " + std::string(label));
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> RequiredProjectID(httpserver::Request& req,
                                             httpserver::ResponseWriter& w) {
  std::optional<std::string> candidate = ProjectIDCandidate(req);
  if (!candidate) {
    response::Error(req, w, 400, "缺少 projectId");
    return std::nullopt;
  }
  // Cleaning may change the id ("my project" becomes "my-project") or leave nothing ("..."). The
  // choice of candidate is already made, so a route id that cleans to nothing is refused even when
  // the query holds a good one.
  std::string cleaned = domain::CleanProjectID(*candidate);
  if (cleaned.empty()) {
    response::Error(req, w, 400, "invalid projectId");
    return std::nullopt;
  }
  return cleaned;
}

std::string OptionalProjectID(const httpserver::Request& req) {
  std::optional<std::string> candidate = ProjectIDCandidate(req);
  return candidate ? domain::CleanProjectID(*candidate) : std::string();
}

std::string QueryProjectID(const httpserver::Request& req) {
  std::string id = strings::TrimSpaceCopy(req.Query("projectId"));
  // The id is trimmed but not cleaned here, unlike in the two readers above.
  return id == domain::kGlobalProjectID ? std::string() : id;
}

std::vector<std::string> ParseDocumentIDsQuery(std::string_view raw) {
  std::vector<std::string> ids;
  for (const std::string& piece : strings::Split(raw, ",")) {
    std::string_view id = strings::TrimSpace(piece);
    // The view points into the split pieces, which go away after the loop, so the list stores a
    // copy.
    if (!id.empty()) ids.emplace_back(id);
  }
  return ids;
}

bool IsPublicWebAssetPath(std::string_view path) {
  if (path == "/favicon.png" || path == "/icon.png") return true;
  if (!strings::HasPrefix(path, "/assets/")) return false;
  // Skips the 8 characters of "/assets/".
  std::string_view rest = path.substr(8);
  if (rest.empty() || rest == "." || !utf8::Valid(rest)) return false;
  // Some systems treat a backslash as a path separator, which the split on "/" below would not
  // see.
  if (rest.find('\\') != std::string_view::npos) return false;
  // Splitting keeps empty elements, so "js//app.js" and "js/" are both refused, as is a ".." at
  // any depth.
  for (const std::string& element : strings::Split(rest, "/")) {
    if (element.empty() || element == "." || element == "..") return false;
  }
  return true;
}

}  // namespace pluvo::http::request
