/*
 * Chooses the file extensions a scan looks for. office_merge adds the office extensions to a saved
 * list once per config. choose_exts turns an option list, the saved list or the built-in default
 * into a normalised set that always holds the archive extensions.
 */
#include "scan/exts.h"

#include <algorithm>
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
  // After the flag is set, later calls leave exts untouched, even if the user has since removed
  // office entries.
  if (flag != cfg.end() && flag->is_boolean() && flag->get<bool>()) return;
  auto exts = cfg.find("exts");
  if (exts != cfg.end() && exts->is_array()) {
    std::set<std::string> have;
    for (const auto& e : *exts) have.insert(lower(text_of(e)));
    for (const auto& o : OFFICE_EXT)
      if (!have.count(o)) exts->push_back(o);
  }
  // The flag is set even when there is no exts array to merge into.
  cfg["exts_office_merged"] = true;
}

std::unordered_set<std::string> choose_exts(const Json& opt_exts, const Json& cfg) {
  Json list = Json::array();
  if (opt_exts.is_array() && !opt_exts.empty()) {
    list = opt_exts;
  } else if (cfg.is_object() && cfg.contains("exts") && cfg["exts"].is_array() && !cfg["exts"].empty()) {
    list = cfg["exts"];
  } else {
    for (const auto& e : DEFAULT_EXT) list.push_back(e);
  }
  std::unordered_set<std::string> out(ARCHIVE_EXT.begin(), ARCHIVE_EXT.end());
  for (const Json& e : list) {
    std::string x = trim(lower(text_of(e)));
    // " PDF" becomes ".pdf" and "mp3" becomes ".mp3". Only values of 2 to 16 characters with
    // exactly one dot survive, so ".tar.gz" and "." are dropped.
    if (x.empty() || x[0] != '.') x = "." + x;
    std::size_t n = u8len(x);
    if (n > 1 && n <= 16 && std::count(x.begin(), x.end(), '.') == 1) out.insert(x);
  }
  return out;
}

}  // namespace mw
