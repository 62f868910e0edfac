// MediaProcessor: what makes media facts and covers of stored assets for the library's
// metadata queue. The library only holds the one the application installs.
#pragma once

namespace pluvo::service::assetcatalog {

class MediaProcessor {
 public:
  virtual ~MediaProcessor() = default;
};

}  // namespace pluvo::service::assetcatalog
