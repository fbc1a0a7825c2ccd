/*
 * Implements the files that the repair's parent and child share: it picks and secures the repair
 * folder under the public root, decides where ownership checks must start, appends timestamped log
 * lines, reads a log's tail, checks result names, and reads and then deletes the child's JSON
 * result. repair_dir builds on public_root, join and owned_top, and every path here is built with
 * join, so both processes use the same separator.
 */
#include "drive/repair_files.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "drive/winclient.h"
#include "util/fileio.h"
#include "util/fspath.h"
#include "util/home.h"
#include "util/text.h"

namespace mw::repairfiles {

// A file that is missing, unreadable, not valid JSON or not an object yields nullopt, and the file
// is removed in every case, so a result can be read only once.
std::optional<Json> read_result(const std::string& file) {
  std::optional<Json> out;
  try {
    std::FILE* f = open_file(file, "rb");
    if (f) {
      std::string bytes;
      char buf[8192];
      std::size_t n;
      // Reading stops once 1 MiB has been gathered, so at most one 8 KiB buffer past that limit is
      // kept.
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() < (1u << 20))
        bytes.append(buf, n);
      std::fclose(f);
      // Drops a leading UTF-8 byte-order mark so that the parser sees the opening brace first.
      if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
      Json j = parse_json(bytes);
      if (j.is_object()) out = j;
    }
  } catch (const std::exception&) {
  }
  std::error_code ec;
  std::filesystem::remove(fs_path(file), ec);
  return out;
}

std::string join(Sys& sys, const std::string& dir, const std::string& name) {
  char sep = sys.flavor() == Flavor::Windows ? '\\' : '/';
  // A trailing separator of either kind is not doubled; an empty dir gives the separator and the
  // name, as in "\\x".
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
  return dir + sep + name;
}

std::string public_root(Sys& sys) {
  std::string pub = sys.getenv("PUBLIC").value_or("");
  // A PUBLIC that is unset or only blanks falls back to the default public folder.
  if (trim(pub).empty()) pub = "C:\\Users\\Public";
  return join(sys, pub, "Marrowick");
}

std::string owned_top(Sys& sys, const std::string& dir) {
  std::string root = public_root(sys);
  // The prefix is compared ASCII case-insensitively and must be followed by a separator, so
  // "...\\MarrowickX" is not inside, and the root itself is returned as its own top.
  bool inside = dir.size() > root.size() &&
                ascii_lower(dir.substr(0, root.size())) == ascii_lower(root) &&
                (dir[root.size()] == '\\' || dir[root.size()] == '/');
  return inside ? root : dir;
}

std::string repair_dir(Sys& sys) {
  std::string dir = join(sys, public_root(sys), "Repair");
  bool ok = true;
  try {
    sys.secure_dir(dir);
    // Another account may have made the Marrowick folder (or swapped it for a
    // junction) before us: the elevated child would then write where it chose.
    sys.check_owned_dir(owned_top(sys, dir), dir);
    // Administrators keep modify rights on what the folder holds, also on a folder
    // that an earlier version made.
    winclient::run_tool(
        sys, {winclient::tool(sys, "icacls.exe"), dir, "/grant", "*S-1-5-32-544:(OI)(CI)M"}, 15);
    // Writability is proven by writing a probe file; a leftover probe is removed first, and the
    // probe is removed again afterwards.
    std::string probe = join(sys, dir, ".w");
    std::error_code ec;
    std::filesystem::remove(fs_path(probe), ec);
    sys.write_new(probe, "1");
    std::filesystem::remove(fs_path(probe), ec);
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) return dir;
  // Fallback folder; an error while creating it is ignored, and its path is returned anyway.
  std::filesystem::path tmp = path("tmp");
  std::error_code ec;
  std::filesystem::create_directories(tmp, ec);
  return utf8(tmp);
}

void append(const std::string& log, const std::string& text) noexcept {
  try {
    std::error_code ec;
    // A log that is a symbolic link is left alone, so the append below cannot be pointed at
    // another file.
    if (std::filesystem::is_symlink(fs_path(log), ec)) return;
    std::FILE* f = open_file(log, "ab");
    if (!f) return;
    std::string line = local_time(now()) + " " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  } catch (...) {
  }
}

std::string tail(const std::string& log, std::size_t n) {
  try {
    std::FILE* f = open_file(log, "rb");
    if (!f) return "";
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(fs_path(log), ec);
    // n characters of UTF-8 can take more than n bytes, so up to 2n bytes are read from the end;
    // for a 1000-byte log and n = 300, reading starts at offset 400.
    std::uintmax_t want = 2 * n;
    std::string bytes;
    if (!ec && seek_file(f, size > want ? size - want : 0)) {
      bytes.resize(static_cast<std::size_t>(size > want ? want : size));
      bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    }
    std::fclose(f);
    return winclient::tail(trim(u8replace(bytes)), n);
  } catch (const std::exception&) {
    return "";
  }
}

bool is_result_name(const std::string& name) {
  // The name must be 24 characters: "repair-", 12 digits and ".json", as in
  // "repair-0123456789ab.json".
  if (name.size() != 7 + 12 + 5 || name.rfind("repair-", 0) != 0) return false;
  if (name.compare(19, 5, ".json") != 0) return false;
  for (std::size_t i = 7; i < 19; ++i) {
    char c = name[i];
    // Only lower-case hex is accepted: an upper-case 'A' is refused.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Quotes inside the value are dropped rather than escaped: a"b becomes "ab".
std::string q(const std::string& value) {
  std::string out = "\"";
  for (char c : value)
    if (c != '"') out += c;
  return out + "\"";
}

}  // namespace mw::repairfiles
