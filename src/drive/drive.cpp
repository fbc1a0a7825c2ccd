#include "drive/drive.h"

namespace mw {

namespace {
bool flag(const Json& c, const char* k, bool def) {
  auto it = c.find(k);
  if (it == c.end() || it->is_null()) return def;
  return truthy(*it);
}
}  // namespace

Json Drive::info() const {
  Json c = cfg_();
  Json port = c.value("drive_port", Json(0));
  return Json{{"running", false},
              {"url", ""},
              {"user", text_of(c.value("drive_user", Json("")))},
              {"pass", ""},
              {"port", port.is_number_integer() ? port : Json(0)},
              {"letter", text_of(c.value("drive_letter", Json("")))},
              {"mounted", false},
              {"auto", flag(c, "drive_auto", false)},
              {"cloud", flag(c, "drive_cloud", true)}};
}

}  // namespace mw
