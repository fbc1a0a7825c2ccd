#include "scan/exts.h"

#include <set>

#include "util/files.h"
#include "util/text.h"

namespace mw {

const std::vector<std::string> DEFAULT_EXT = [] {
  std::vector<std::string> v = {".pdf", ".mp3", ".mp4", ".m4a", ".wav",
                                ".flac", ".mkv", ".avi", ".mov", ".webm"};
  v.insert(v.end(), OFFICE_EXT.begin(), OFFICE_EXT.end());
  v.insert(v.end(), ARCHIVE_EXT.begin(), ARCHIVE_EXT.end());
  return v;
}();

void office_merge(Json& cfg) {
  auto flag = cfg.find("exts_office_merged");
  if (flag != cfg.end() && flag->is_boolean() && flag->get<bool>()) return;
  auto exts = cfg.find("exts");
  if (exts != cfg.end() && exts->is_array()) {
    std::set<std::string> have;
    for (const auto& e : *exts) have.insert(lower(text_of(e)));
    for (const auto& o : OFFICE_EXT)
      if (!have.count(o)) exts->push_back(o);
  }
  cfg["exts_office_merged"] = true;
}

}  // namespace mw
