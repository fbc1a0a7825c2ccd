#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "util/fileio.h"
#include "util/fspath.h"

namespace mw {

namespace detail {
std::function<void(const std::filesystem::path&)> after_private_temp;
std::function<void(const std::filesystem::path&)> before_sync;
}  // namespace detail

namespace {

std::runtime_error file_error(const char* what, const std::filesystem::path& p, int err) {
  return std::runtime_error(std::string("cannot ") + what + " " + utf8(p) + ": " +
                            std::strerror(err));
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes a folder's entries (a new or renamed file in it) lasting; false with the reason
// when the system could not. Some file systems cannot sync a folder at all (EINVAL):
// nothing more can be done there, so that counts as done.
bool sync_folder(const std::filesystem::path& dir, std::string* err = nullptr) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool ok = fd >= 0 && (::fsync(fd) == 0 || errno == EINVAL);
  if (!ok && err) *err = std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace

std::FILE* open_file(std::string_view utf8_path, const char* mode) {
  return std::fopen(std::string(utf8_path).c_str(), mode);
}

std::FILE* open_private_file(const std::filesystem::path& file, bool append) {
  int flags = O_CREAT | O_WRONLY | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(file.c_str(), flags, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0600) ::fchmod(fd, 0600);
  std::FILE* f = ::fdopen(fd, append ? "ab" : "wb");
  if (!f) {
    int err = errno;
    ::close(fd);
    errno = err;
  }
  return f;
}

void make_private_dir(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return ec.assign(errno, std::generic_category());
    if (dir.has_parent_path()) {
      std::filesystem::create_directories(dir.parent_path(), ec);
      if (ec) return;
    }
    // The umask can only take bits away from 0700; the chmod below restores any it took.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return ec.assign(errno, std::generic_category());
    if (::stat(dir.c_str(), &st) != 0) return ec.assign(errno, std::generic_category());
  }
  if (!S_ISDIR(st.st_mode)) return ec.assign(ENOTDIR, std::generic_category());
  // Someone else's folder (a data directory shared on purpose) is left as it is.
  if ((st.st_mode & 07777) != 0700 && st.st_uid == ::geteuid()) ::chmod(dir.c_str(), 0700);
}

bool seek_file(std::FILE* f, std::uint64_t offset) {
  return ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

void write_private_file(const std::filesystem::path& file, std::string_view data,
                        bool durable) {
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  // A temporary left by a crash (or planted there) is never reused: O_EXCL creates a
  // fresh file with mode 0600 from the start, so the umask cannot widen it and no
  // earlier owner or link decides where the bytes go.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw file_error("write", tmp, errno);
  int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) throw file_error("write", tmp, errno);
  bool ok = write_all(fd, data) && (!durable || ::fsync(fd) == 0);
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    throw file_error("write", tmp, err);
  }
  if (detail::after_private_temp) {
    try {
      detail::after_private_temp(tmp);
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    throw file_error("replace", file, err);
  }
  if (durable) sync_folder(file.parent_path());
}

bool sync_file(const std::filesystem::path& file, std::string& err) {
  if (detail::before_sync) detail::before_sync(file);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::fsync(fd) == 0;
  if (!ok) err = std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return ok && sync_folder(file.parent_path(), &err);
}

void start_writeback(std::FILE* f, std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
  // Dirty pages may otherwise wait many seconds before the kernel starts on them, and a
  // sync of a large download would then write all of it at the end.
  ::sync_file_range(fileno(f), static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
#else
  (void)f, (void)offset, (void)length;
#endif
}

bool flush_file(std::FILE* f) {
#ifdef __linux__
  return ::fdatasync(fileno(f)) == 0;
#else
  return ::fsync(fileno(f)) == 0;
#endif
}

bool is_link(const std::filesystem::path& file) {
  struct stat st;
  return ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool set_file_times(const std::filesystem::path& file, std::int64_t t) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  return ::utimensat(AT_FDCWD, file.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace mw
