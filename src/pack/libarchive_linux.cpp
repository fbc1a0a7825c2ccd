// The libarchive functions that the pack writers call, forwarded to libarchive loaded
// on first use: with libxml2, ICU and its compressors it is a large load that no
// start needs, so the first pack pays for it instead. Built on Linux only; other
// systems link libarchive.
#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "sys/shared_lib.h"

namespace {

// clang-format off
#define MW_ARCHIVE_CALLS(X) \
  X(archive_write_new) X(archive_write_free) X(archive_write_set_format_zip)                  \
  X(archive_write_set_format_pax_restricted) X(archive_write_set_options)                     \
  X(archive_write_set_bytes_in_last_block) X(archive_write_open2) X(archive_write_header)     \
  X(archive_write_data) X(archive_write_finish_entry) X(archive_write_close)                  \
  X(archive_error_string) X(archive_set_error) X(archive_entry_new) X(archive_entry_free)     \
  X(archive_entry_update_pathname_utf8) X(archive_entry_set_filetype)                         \
  X(archive_entry_set_perm) X(archive_entry_set_size) X(archive_entry_set_mtime)
// clang-format on

MW_SHARED_CALLS(MW_ARCHIVE_CALLS, "libarchive.so.13")

}  // namespace

// Each forwarder keeps libarchive's own signature, so the writers link against these definitions
// instead of the library. Every call goes through lib(), whose first use loads it.
struct archive* archive_write_new() {
  return lib().archive_write_new();
}
// Status codes and pointers come back from libarchive unchanged.
int archive_write_free(struct archive* a) { return lib().archive_write_free(a); }
int archive_write_set_format_zip(struct archive* a) {
  return lib().archive_write_set_format_zip(a);
}
int archive_write_set_format_pax_restricted(struct archive* a) {
  return lib().archive_write_set_format_pax_restricted(a);
}
int archive_write_set_options(struct archive* a, const char* opts) {
  return lib().archive_write_set_options(a, opts);
}
int archive_write_set_bytes_in_last_block(struct archive* a, int bytes) {
  return lib().archive_write_set_bytes_in_last_block(a, bytes);
}
// The data pointer and callbacks pass through untouched; libarchive itself invokes them.
int archive_write_open2(struct archive* a, void* data, archive_open_callback* open,
                        archive_write_callback* write, archive_close_callback* close,
                        archive_free_callback* free) {
  return lib().archive_write_open2(a, data, open, write, close, free);
}
int archive_write_header(struct archive* a, struct archive_entry* e) {
  return lib().archive_write_header(a, e);
}
// Returns the byte count written, or a negative value on error, as libarchive reports it.
la_ssize_t archive_write_data(struct archive* a, const void* buf, size_t len) {
  return lib().archive_write_data(a, buf, len);
}
int archive_write_finish_entry(struct archive* a) { return lib().archive_write_finish_entry(a); }
int archive_write_close(struct archive* a) { return lib().archive_write_close(a); }
const char* archive_error_string(struct archive* a) { return lib().archive_error_string(a); }
struct archive_entry* archive_entry_new() {
  return lib().archive_entry_new();
}
void archive_entry_free(struct archive_entry* e) { lib().archive_entry_free(e); }
int archive_entry_update_pathname_utf8(struct archive_entry* e, const char* name) {
  return lib().archive_entry_update_pathname_utf8(e, name);
}
void archive_entry_set_filetype(struct archive_entry* e, unsigned int type) {
  lib().archive_entry_set_filetype(e, type);
}
void archive_entry_set_perm(struct archive_entry* e, __LA_MODE_T perm) {
  lib().archive_entry_set_perm(e, perm);
}
void archive_entry_set_size(struct archive_entry* e, la_int64_t size) {
  lib().archive_entry_set_size(e, size);
}
void archive_entry_set_mtime(struct archive_entry* e, time_t sec, long nsec) {
  lib().archive_entry_set_mtime(e, sec, nsec);
}

// A variable argument list cannot be handed on: the message is formatted here and
// passed whole.
void archive_set_error(struct archive* a, int err, const char* fmt, ...) {
  // The call table is fetched once and used for the final forwarded call.
  const Calls& c = lib();
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // A second list is needed because the sizing vsnprintf consumes ap, and reusing a consumed
  // va_list is undefined.
  va_copy(again, ap);
  // A null buffer of size 0 returns the length needed without the terminator; for example, "code
  // %d" with 42 gives 7.
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  // A negative n (a formatting error) or 0 leaves the text empty. Otherwise a size of n+1 lets
  // vsnprintf put its terminator in the string's own trailing null slot.
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);
  // Passing "%s" keeps any percent sign inside the already formatted text from being read again as
  // a conversion.
  c.archive_set_error(a, err, "%s", text.c_str());
}
