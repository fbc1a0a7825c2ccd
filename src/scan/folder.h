// One folder as the scan reads it: its entries in listing order, typed without
// following folder links, and the status of an entry (links followed). Reads only
// metadata, never file contents.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mw::scan {

struct Listed {
  enum class Type { Dir, DirLink, Other };
  std::string name;  // as the system lists it (UTF-8 on Windows)
  Type type = Type::Other;
};

struct Status {
  bool regular = false;
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // whole seconds
};

class Folder {
 public:
  // Opens the folder for listing; ok() is false when it cannot be listed.
  explicit Folder(const std::string& path);
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  bool ok() const;
  // Every entry but "." and "..". An entry whose type cannot be read counts as Other.
  std::vector<Listed> list();
  // Status of an entry, links followed; nullopt when it cannot be read.
  std::optional<Status> stat(const std::string& name) const;
  // Status of the entry itself: a link is not regular, whatever it points to.
  std::optional<Status> own_stat(const std::string& name) const;

 private:
  std::string path_;
  void* handle_ = nullptr;
};

}  // namespace mw::scan
