// The two byte-range headers of the drive, `Range` on reads and `Content-Range` on
// writes. Both come straight from the client, so they are read in one forward pass
// with no recursion and no allocation that follows their length: a header of 60 000
// digits costs 60 000 steps and nothing more.
#include "drive/dav.h"
#include "util/text.h"

namespace mw::dav {

namespace {

bool digit(char ch) { return ch >= '0' && ch <= '9'; }

// A cursor over one header value.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  // Steps over `ch` when it comes next.
  bool take(char ch) {
    if (done() || s_[i_] != ch) return false;
    ++i_;
    return true;
  }
  // Steps over `word` (lower case) when it comes next; `any_case` lets ASCII letters
  // come in either case.
  bool take_word(std::string_view word, bool any_case) {
    if (s_.size() - i_ < word.size()) return false;
    std::string_view next = s_.substr(i_, word.size());
    if (any_case ? ascii_lower(next) != word : next != word) return false;
    i_ += word.size();
    return true;
  }
  // The number of blanks stepped over.
  std::size_t spaces() {
    std::size_t from = i_;
    while (!done() && ascii_space(s_[i_])) ++i_;
    return i_ - from;
  }
  // A run of ASCII digits: nothing when there is none; `over` set when its value is
  // past `max` (the digits are still consumed).
  struct Number {
    bool present = false, over = false;
    std::uint64_t value = 0;
  };
  Number number(std::uint64_t max) {
    Number n;
    for (; !done() && digit(s_[i_]); ++i_) {
      n.present = true;
      if (n.over) continue;
      std::uint64_t d = static_cast<std::uint64_t>(s_[i_] - '0');
      if (n.value > (max - d) / 10)
        n.over = true;
      else
        n.value = n.value * 10 + d;
    }
    return n;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

constexpr std::uint64_t kMax64 = UINT64_MAX;
// Positions of a written piece end up as signed 64-bit sizes in the index.
constexpr std::uint64_t kMaxPosition = INT64_MAX;

}  // namespace

std::optional<Span> byte_range(const std::optional<std::string>& header, std::uint64_t size) {
  Span whole{0, size ? size - 1 : 0, false, size == 0};
  if (!header) return whole;
  // Exactly "bytes=" [digits] "-" [digits]; any other form (another unit, several
  // ranges) is not ours to honour and gets the whole file.
  std::string h = trim(*header);
  Scan sc(h);
  if (!sc.take_word("bytes=", false)) return whole;
  Scan::Number a = sc.number(kMax64);
  if (!sc.take('-')) return whole;
  Scan::Number b = sc.number(kMax64);
  if (!sc.done()) return whole;
  if (!a.present && !b.present) return std::nullopt;
  // A number beyond 64 bits names no byte of any file.
  if (a.over || b.over || size == 0) return std::nullopt;
  Span s;
  s.partial = true;
  if (!a.present) {
    if (b.value == 0) return std::nullopt;
    s.first = b.value >= size ? 0 : size - b.value;
    s.last = size - 1;
    return s;
  }
  if (a.value >= size) return std::nullopt;
  s.first = a.value;
  s.last = !b.present || b.value > size - 1 ? size - 1 : b.value;
  if (s.first > s.last) return std::nullopt;
  return s;
}

ContentRange content_range(const std::optional<std::string>& header) {
  ContentRange r;
  if (!header) return r;
  std::string h = trim(*header);
  if (h.empty()) return r;
  // bytes <first>-<last>/<total or *>, letter case and blanks around it free.
  Scan sc(h);
  sc.spaces();
  if (!sc.take_word("bytes", true) || sc.spaces() == 0) return r;
  Scan::Number first = sc.number(kMaxPosition);
  if (!first.present || !sc.take('-')) return r;
  Scan::Number last = sc.number(kMaxPosition);
  if (!last.present || !sc.take('/')) return r;
  Scan::Number total;
  if (!sc.take('*')) {
    total = sc.number(kMaxPosition);
    if (!total.present) return r;
  }
  sc.spaces();
  if (!sc.done()) return r;
  r.present = true;
  // Positions that no file can reach keep the header present, or the piece would pass
  // for a whole file; they make the range out of bounds instead.
  r.beyond = first.over || last.over || total.over;
  r.first = first.value;
  r.last = last.value;
  if (total.present) r.total = total.value;
  return r;
}

}  // namespace mw::dav
