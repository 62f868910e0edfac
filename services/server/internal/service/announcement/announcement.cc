/*
 * Reads announcements over HTTP and turns the peer's enveloped answers into typed results. List
 * and Latest both go through Fetch, which makes the request, caps the body, checks the HTTP status
 * and then the envelope's code, and hands back the data member as raw JSON text. Each caller
 * decodes that text into its own shape and refuses entries without an id. A Service keeps no state
 * between calls beyond its base URL and client, so nothing is cached and every call makes a new
 * request.
 */
#include "services/server/internal/service/announcement/announcement.h"

#include <string>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"

namespace pluvo::service::announcement {
namespace {

struct AnnouncementEnvelope {
  std::string code;
  std::string message;
  // Kept undecoded because its shape depends on the endpoint: an array for List, a single object
  // or null for Latest.
  json::Raw data;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("code", &AnnouncementEnvelope::code),
                      json::Field("message", &AnnouncementEnvelope::message),
                      json::Field("data", &AnnouncementEnvelope::data));
};

// The peer may add members of its own.
constexpr json::DecodeOptions kLenientDecode{.allow_unknown_fields = true};

}  // namespace

Service::Service(std::string base_url, std::shared_ptr<const httpclient::Client> client)
    : base_url_(std::move(base_url)), client_(std::move(client)) {}

std::shared_ptr<Service> NewService(std::string_view base_url,
                                    std::shared_ptr<const httpclient::Client> client) {
  // The paths begin with a slash, so "host//" is cut to "host" to keep the joined URL from
  // containing a double one. An empty URL is accepted here and refused on the first Fetch.
  std::string url(strings::TrimSpace(base_url));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!client) {
    client = std::make_shared<const httpclient::Client>(httpclient::ClientOptions{
        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAnnouncementTimeout)});
  }
  return std::make_shared<Service>(std::move(url), std::move(client));
}

Result<std::string> Service::Fetch(const Context& ctx, std::string_view path) const {
  if (!client_ || base_url_.empty()) return Errorf("kolvane API base URL is not configured");
  httpclient::Request req{.method = "GET", .url = base_url_ + std::string(path)};
  req.headers.Set("Accept", "application/json");
  // Read at most 1 MiB and drop the rest, so an oversized answer fails as a bad body
  // rather than holding memory.
  req.max_response_bytes = 0;
  std::string body;
  httpclient::StreamHandler handler{
      .on_chunk = [&body](std::string_view chunk) -> Error {
        // The body never grows past the limit, so the subtraction cannot wrap. With 1048000 bytes
        // held there is room for 576, so a chunk of 4096 adds 576 and later chunks add nothing.
        // Returning no error lets the stream run to its end.
        const size_t room = static_cast<size_t>(kMaxAnnouncementBodyBytes) - body.size();
        body.append(chunk.substr(0, std::min(room, chunk.size())));
        return Error();
      }};
  Result<httpclient::Response> resp = client_->Stream(ctx, req, handler);
  if (!resp.ok()) {
    // Separates a request that could not be built, such as one with a malformed URL, from one that
    // failed on the way.
    if (Is(resp.error(), httpclient::ErrInvalidRequest())) {
      return Errorf("creating announcement request: %w", resp.error());
    }
    return Errorf("requesting announcements: %w", resp.error());
  }
  // Checked before decoding, since an error answer need not be JSON and would otherwise surface as
  // a decoding error that hides the status.
  if (resp->status < 200 || resp->status > 299) {
    return Errorf("requesting announcements: kolvane returned HTTP %d", resp->status);
  }
  AnnouncementEnvelope envelope;
  if (Error err = json::UnmarshalComplete(body, &envelope, kLenientDecode); err) {
    return Errorf("decoding announcements: %w", err);
  }
  // A 2xx answer can still carry a failure, and the comparison is exact: a missing code or "00" is
  // an error too.
  if (envelope.code != "0") {
    std::string message(strings::TrimSpace(envelope.message));
    if (message.empty()) message = "unknown Kolvane error";
    return Errorf("requesting announcements: %s", message);
  }
  // A left-out data member is reported as null, so callers have a single form of "nothing" to test
  // for.
  return envelope.data.empty() ? std::string("null") : envelope.data.text();
}

Result<std::vector<Announcement>> Service::List(const Context& ctx) const {
  PLUVO_ASSIGN_OR_RETURN(std::string data, Fetch(ctx, kListPath));
  std::vector<Announcement> items;
  // Null gives an empty list, not an error.
  if (strings::TrimSpace(data) != "null") {
    if (Error err = json::UnmarshalComplete(data, &items, kLenientDecode); err) {
      return Errorf("decoding announcements: %w", err);
    }
  }
  // One entry with a blank id fails the whole list. The index in the message counts from 0.
  for (size_t i = 0; i < items.size(); ++i) {
    if (strings::TrimSpace(items[i].id).empty()) {
      return Errorf("decoding announcements: item %d is missing announcement id", i);
    }
  }
  return items;
}

Result<std::optional<Announcement>> Service::Latest(const Context& ctx) const {
  PLUVO_ASSIGN_OR_RETURN(std::string data, Fetch(ctx, kLatestPath));
  // Having no current announcement is a success without a value, which callers can tell apart from
  // a failed request.
  if (strings::TrimSpace(data) == "null") return std::optional<Announcement>();
  Announcement item;
  if (Error err = json::UnmarshalComplete(data, &item, kLenientDecode); err) {
    return Errorf("decoding announcements: %w", err);
  }
  if (strings::TrimSpace(item.id).empty()) {
    return Errorf("decoding current announcement: missing announcement id");
  }
  return std::optional<Announcement>(std::move(item));
}

}  // namespace pluvo::service::announcement
