#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "services/server/internal/service/browserbookmark/service.h"

namespace pluvo::service::browserbookmark {
namespace {

struct DefaultSite {
  const char* name;
  const char* home;  // https, lower-case host, path "/"
};

// An AI image generator, an image pin board, an artists' portfolio community, an AI design
// assistant, an AI video generator and an AI content site, in bar order.
constexpr DefaultSite kDefaultSites[] = {
    {"Midjourney", "https://www.midjourney.com/"}, {"Pinterest", "https://www.pinterest.com/"},
    {"ArtStation", "https://www.artstation.com/"}, {"Lovart", "https://www.lovart.ai/"},
    {"Runway", "https://runwayml.com/"},           {"Civitai", "https://civitai.com/"},
};

}  // namespace

std::vector<Repository::Row> DefaultBookmarkModels() {
  std::vector<Repository::Row> rows;
  for (const DefaultSite& site : kDefaultSites) {
    const std::string home = site.home;
    rows.push_back(Repository::Row{
        .id = "bookmark-default-v1-" + strings::ToLowerASCII(site.name),
        .title = site.name,
        .url = home,
        .normalized_url = home,
        .favicon_url = std::string(strings::TrimSuffix(home, "/")) + "/favicon.ico",
    });
  }
  return rows;
}

}  // namespace pluvo::service::browserbookmark
