/*
 * Moves edit states between memory and JSON files and builds the names the edit code derives from
 * paths. read_state accepts loose files: missing keys become "" or 0, and numbers may arrive as
 * integers, floats or numeric strings. work_copy and join_native build native paths inside the
 * edit folder. strip_versions removes the version suffixes that each saved object key gains, so
 * repeated saves do not stack them.
 */
#include "ops/edit_state.h"

#include "ops/disk.h"
#include "util/files.h"
#include "util/fspath.h"
#include "util/text.h"

namespace mw::ops {

namespace {

std::string text(const Json& m, const char* k) {
  auto it = m.find(k);
  return it == m.end() ? "" : text_of(*it);
}

std::int64_t whole(const Json& m, const char* k) {
  auto it = m.find(k);
  if (it == m.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // Floats are truncated toward zero: 12.9 becomes 12.
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  // Unparsable strings and other types (bool, null, object, array) read as 0.
  return it->is_string() ? parse_int(it->get<std::string>()).value_or(0) : 0;
}

bool all_of(const std::string& s, std::size_t at, std::size_t n, const char* set) {
  // The size test comes first so the window lies wholly inside s and substr never starts past the
  // end.
  return s.size() >= at + n && s.substr(at, n).find_first_not_of(set) == std::string::npos;
}

}  // namespace

Json EditState::to_json() const {
  Json j{{"orig", orig},
         {"work", work},
         {"source", source},
         {"sha1", sha1},
         {"size", size},
         {"mtime", mtime},
         {"provider_id", provider_id},
         {"object_key", object_key},
         {"archived", archived},
         {"created_at", created_at}};
  // Written only when nonzero; reading a file without it gives 0 again, so the round trip holds.
  if (saved_at) j["saved_at"] = saved_at;
  return j;
}

std::optional<EditState> read_state(const std::string& file) {
  Json j = load_json(fs_path(file), Json());
  // Anything but an object, including the null fallback, means no state.
  if (!j.is_object()) return std::nullopt;
  EditState s;
  s.orig = text(j, "orig");
  s.work = text(j, "work");
  s.source = text(j, "source");
  s.sha1 = text(j, "sha1");
  s.size = whole(j, "size");
  s.mtime = whole(j, "mtime");
  s.provider_id = text(j, "provider_id");
  s.object_key = text(j, "object_key");
  s.archived = whole(j, "archived");
  s.created_at = whole(j, "created_at");
  s.saved_at = whole(j, "saved_at");
  return s;
}

void write_state(const std::string& file, const EditState& s) {
  save_json(fs_path(file), s.to_json());
}

std::string join_native(const std::string& folder, const std::string& name, Sys& sys) {
  return native(folder + (sys.flavor() == Flavor::Windows ? "\\" : "/") + name, sys);
}

std::string work_copy(const std::string& folder, const std::string& id, const std::string& orig,
                      Sys& sys) {
  // With id "0123456789ab" and orig ".../report.docx", the copy is
  // "<folder>/0123456789ab-report.docx" when safe_name leaves the name as is.
  return join_native(folder, id + "-" + safe_name(disk::base_name(orig, sys.flavor())), sys);
}

std::string strip_versions(std::string stem) {
  // "-v" (2) + 14 digits + "-" (1) + 6 hex = 23 characters per suffix.
  constexpr std::size_t kLen = 23;
  // Repeats while a full suffix ends the stem: "doc-v11111111111111-a1b2c3" twice over becomes
  // "doc".
  while (stem.size() >= kLen) {
    std::size_t at = stem.size() - kLen;
    // Upper-case hex or a wrong separator stops stripping, leaving that suffix and everything
    // before it.
    if (stem.compare(at, 2, "-v") != 0 || !all_of(stem, at + 2, 14, "0123456789") ||
        stem[at + 16] != '-' || !all_of(stem, at + 17, 6, "0123456789abcdef"))
      break;
    stem.erase(at);
  }
  return stem;
}

}  // namespace mw::ops
