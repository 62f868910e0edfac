// Announcements of the online business service, read for the web client's notice banner.
// The service answers {code, message, data}; only code "0" is a success.
//
//   announcement::Service news = announcement::NewService(config.kolvane_api_base_url);
//   PLUVO_ASSIGN_OR_RETURN(std::optional<Announcement> latest, news.Latest(ctx));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/http_client.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"

namespace pluvo::service::announcement {

inline constexpr int64_t kMaxAnnouncementBodyBytes = int64_t{1} << 20;
inline constexpr std::chrono::seconds kAnnouncementTimeout{10};
inline constexpr std::string_view kListPath = "/api/v1/public/apps/pluvo/announcements";
inline constexpr std::string_view kLatestPath = "/api/v1/public/apps/pluvo/announcements/latest";

struct Announcement {
  std::string id;
  std::string title;
  std::string content;
  std::string published_at;
  std::string updated_at;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &Announcement::id), json::Field("title", &Announcement::title),
      json::Field("content", &Announcement::content),
      json::Field("publishedAt", &Announcement::published_at),
      json::Field("updatedAt", &Announcement::updated_at));
};

// What the announcement handlers read through.
class AnnouncementReader {
 public:
  virtual ~AnnouncementReader() = default;
  [[nodiscard]] virtual Result<std::vector<Announcement>> List(const Context& ctx) const = 0;
  // nullopt when the service has no current announcement.
  [[nodiscard]] virtual Result<std::optional<Announcement>> Latest(const Context& ctx) const = 0;
};

class Service final : public AnnouncementReader {
 public:
  Service(std::string base_url, std::shared_ptr<const httpclient::Client> client);

  Result<std::vector<Announcement>> List(const Context& ctx) const override;
  Result<std::optional<Announcement>> Latest(const Context& ctx) const override;

  const std::string& base_url() const { return base_url_; }

 private:
  // The envelope's data member, raw, after the status and code checks.
  Result<std::string> Fetch(const Context& ctx, std::string_view path) const;

  std::string base_url_;
  std::shared_ptr<const httpclient::Client> client_;
};

// base_url is trimmed and loses its trailing slashes; a null client means an HTTP client
// with a 10 s time limit.
[[nodiscard]] std::shared_ptr<Service> NewService(
    std::string_view base_url, std::shared_ptr<const httpclient::Client> client = nullptr);

}  // namespace pluvo::service::announcement
