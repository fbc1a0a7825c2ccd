// From a path as the user's programs see it on the mapped drive back to the
// bucket folder and its cloud drive row, so a link can be made without a
// download.
#include "drive/dav.h"
#include "drive/drive.h"
#include "localdb/db.h"
#include "util/secret.h"
#include "util/text.h"

namespace mw {

namespace {

std::vector<std::string> pieces(const std::string& s) {
  std::vector<std::string> out;
  for (std::string& p : split(s, '\\'))
    if (!p.empty()) out.push_back(std::move(p));
  return out;
}

std::string upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

std::vector<std::string> Drive::cloud_parts(const std::string& path) const {
  std::string p = path;
  for (char& ch : p)
    if (ch == '/') ch = '\\';
  Json c = host_.cfg();
  std::string up = upper(p);
  std::size_t at = up.find("DAVWWWROOT");
  if (at != std::string::npos) {
    std::vector<std::string> segs = pieces(p.substr(at + 10));
    if (!segs.empty() && upper(segs[0]) == "DAV") segs.erase(segs.begin());
    std::string stored = c.contains("drive_token") ? text_of(c["drive_token"]) : "";
    std::string token = is_stored_form(stored) ? unprotect(stored, *host_.sys) : stored;
    if (!token.empty() && !segs.empty()) {
      std::string first = segs[0];
      while (!first.empty() && first.back() == '.') first.pop_back();
      if (segs[0] == token || first == token) segs.erase(segs.begin());
    }
    return segs;
  }
  std::string letter = c.contains("drive_letter") ? trim(text_of(c["drive_letter"])) : "";
  if (letter.empty()) return {};
  // The stored letter may since hold another mapping (or none): its paths are then
  // no drive paths.
  if (host_.sys->flavor() == Flavor::Windows && !letter_is_ours(upper(letter.substr(0, 1))))
    return {};
  std::string root = upper(letter.substr(0, 1)) + ":\\";
  if (up.rfind(root, 0) != 0) return {};
  return pieces(p.substr(root.size()));
}

std::optional<std::pair<std::string, DriveRow>> Drive::cloud_row(const std::string& path) const {
  try {
    if (!dav::cloud_mode(host_.cfg())) return std::nullopt;
    std::vector<std::string> segs = cloud_parts(path);
    if (segs.size() < 2) return std::nullopt;
    for (const dav::CloudRoot& r : dav::cloud_roots(host_.db())) {
      if (r.name != segs[0]) continue;
      std::string display = segs[1];
      for (std::size_t i = 2; i < segs.size(); ++i) display += "/" + segs[i];
      std::optional<DriveRow> row = host_.db().cd_get(r.provider_id, display);
      if (row && !row->is_dir && !row->object_key.empty())
        return std::make_pair(r.provider_id, *row);
      return std::nullopt;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace mw
