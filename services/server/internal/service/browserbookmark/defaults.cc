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
    {"Ideogram", "https://ideogram.ai/"},    {"Cosmos", "https://www.cosmos.so/"},
    {"Behance", "https://www.behance.net/"}, {"Canva", "https://www.canva.com/"},
    {"Pika", "https://pika.art/"},           {"Krea", "https://www.krea.ai/"},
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
