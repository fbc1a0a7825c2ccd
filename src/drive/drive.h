// The virtual drive controller. The WebDAV server and drive-letter mapping are not
// built yet; until then the controller only reports the stored drive settings with
// `running` false, so the status and the UI see a drive that is not running.
#pragma once
#include <functional>

#include "util/json.h"

namespace mw {

class Drive {
 public:
  // `cfg` returns a snapshot of the agent's configuration.
  explicit Drive(std::function<Json()> cfg) : cfg_(std::move(cfg)) {}
  void start() {}
  void stop() {}
  // The drive info as the UI sees it.
  Json info() const;

 private:
  std::function<Json()> cfg_;
};

}  // namespace mw
