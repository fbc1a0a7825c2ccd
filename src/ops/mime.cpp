/*
 * Maps a file path to a MIME type by its extension. The extension is looked up in one sorted table
 * built on first use, and any extension the table lacks gives kOctetStream.
 */
#include "ops/mime.h"

#include <map>

#include "util/files.h"

namespace mw::ops {

namespace {

// Common types; anything missing falls back to application/octet-stream.
const std::map<std::string, std::string, std::less<>>& table() {
  // A function-local static is built once, on the first call, and C++ makes that first build
  // thread-safe. With std::less<>, find also accepts a string_view without building a std::string.
  // In an initializer list a repeated key keeps only its first entry, so each extension should
  // appear once.
  static const std::map<std::string, std::string, std::less<>> t = {
      {".7z", "application/x-7z-compressed"},
      {".aac", "audio/aac"},
      {".apk", "application/vnd.android.package-archive"},
      {".avi", "video/x-msvideo"},
      {".bmp", "image/bmp"},
      {".bz2", "application/x-bzip2"},
      {".c", "text/x-c"},
      {".cab", "application/vnd.ms-cab-compressed"},
      {".cpp", "text/x-c"},
      {".css", "text/css"},
      {".csv", "text/csv"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".dps", "application/vnd.ms-powerpoint"},
      {".epub", "application/epub+zip"},
      {".et", "application/vnd.ms-excel"},
      {".exe", "application/vnd.microsoft.portable-executable"},
      {".flac", "audio/flac"},
      {".flv", "video/x-flv"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".h", "text/x-c"},
      {".heic", "image/heic"},
      {".htm", "text/html"},
      {".html", "text/html"},
      {".ico", "image/vnd.microsoft.icon"},
      {".ini", "text/plain"},
      {".iso", "application/x-iso9660-image"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".log", "text/plain"},
      {".m4a", "audio/mp4"},
      {".md", "text/markdown"},
      {".mid", "audio/midi"},
      {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".mpeg", "video/mpeg"},
      {".mpg", "video/mpeg"},
      {".odp", "application/vnd.oasis.opendocument.presentation"},
      {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".ogg", "audio/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".psd", "image/vnd.adobe.photoshop"},
      {".py", "text/x-python"},
      {".rar", "application/vnd.rar"},
      {".rtf", "application/rtf"},
      {".sh", "application/x-sh"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".tgz", "application/gzip"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".wma", "audio/x-ms-wma"},
      {".wmv", "video/x-ms-wmv"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wps", "application/vnd.ms-works"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xml", "application/xml"},
      {".xz", "application/x-xz"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".zip", "application/zip"},
      {".zst", "application/zstd"},
  };
  // The reference stays valid for the whole program, so callers may call table() repeatedly
  // without copying the map.
  return t;
}

}  // namespace

std::string _mime(std::string_view path) {
  // Every table key is lower-case and starts with a dot. Only an ext() result in that exact form
  // can match, for example ".pdf" for "report.pdf".
  std::string e = ext(path);
  auto it = table().find(e);
  // A miss is never an error. For example, ".xyz" gives "application/octet-stream", and so does
  // any text that matches no key. A hit returns a copy of the table's string.
  return it == table().end() ? kOctetStream : it->second;
}

}  // namespace mw::ops
