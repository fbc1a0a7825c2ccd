#include "scan/exts.h"

#include <set>

#include "util/files.h"
#include "util/text.h"

namespace mw {

// Spelled out rather than built from the office and archive lists: those live in
// another file, and the order of static initialisation across files is unspecified.
const std::vector<std::string> DEFAULT_EXT = {
    ".pdf", ".mp3", ".mp4", ".m4a", ".wav", ".flac", ".mkv", ".avi", ".mov", ".webm",
    ".docx", ".xlsx", ".pptx", ".doc", ".xls", ".ppt", ".wps", ".et", ".dps",
    ".zip", ".rar", ".7z", ".tar", ".gz", ".bz2", ".xz", ".zst", ".tgz", ".tbz2", ".txz", ".cab", ".iso"};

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
