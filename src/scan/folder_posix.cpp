/*
 * POSIX side of Folder: the handle is the DIR* from opendir, and every status is read with fstatat
 * relative to that open folder rather than by full path. list() uses the type readdir reports,
 * asking fstatat without following links only when that type is unknown. A link whose target is a
 * folder becomes DirLink; any other link stays Other, so the scan's later stat() follows it to its
 * target. stat() and own_stat() differ only in whether links are followed.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "scan/folder.h"

namespace mw::scan {

namespace {

DIR* dir_of(void* h) { return static_cast<DIR*>(h); }

bool is_dir_following(int fd, const char* name) {
  struct stat st;
  return fstatat(fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

std::optional<Status> status_at(void* handle, const std::string& name, int flags) {
  // A folder that failed to open answers every status query as unreadable.
  if (!handle) return std::nullopt;
  struct stat st;
  if (fstatat(dirfd(dir_of(handle)), name.c_str(), &st, flags) != 0) return std::nullopt;
  Status s;
  s.regular = S_ISREG(st.st_mode);
  s.size = static_cast<std::int64_t>(st.st_size);
  s.mtime = static_cast<std::int64_t>(st.st_mtime);
  return s;
}

}  // namespace

Folder::Folder(const std::string& path) : path_(path) { handle_ = opendir(path.c_str()); }

Folder::~Folder() {
  if (handle_) closedir(dir_of(handle_));
}

bool Folder::ok() const { return handle_ != nullptr; }

std::vector<Listed> Folder::list() {
  std::vector<Listed> out;
  if (!handle_) return out;
  DIR* d = dir_of(handle_);
  int fd = dirfd(d);
  // A read error in the middle ends the listing with what was read so far.
  while (struct dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    Listed l;
    l.name = n;
    unsigned char t = e->d_type;
    // When fstatat also fails, t stays DT_UNKNOWN and the entry counts as Other.
    if (t == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    if (t == DT_DIR) l.type = Listed::Type::Dir;
    else if (t == DT_LNK && is_dir_following(fd, n)) l.type = Listed::Type::DirLink;
    out.push_back(std::move(l));
  }
  return out;
}

std::optional<Status> Folder::stat(const std::string& name) const {
  return status_at(handle_, name, 0);
}

std::optional<Status> Folder::own_stat(const std::string& name) const {
  return status_at(handle_, name, AT_SYMLINK_NOFOLLOW);
}

}  // namespace mw::scan
