/*
 * Reads a batch of JSON envelopes of one fixed byte layout into flat columns, one row per text.
 * scan_envelopes splits the batch into contiguous ranges, scan_part runs a Reader over the texts
 * of one range, and join_part appends the ranges' results in input order. A text that departs from
 * the layout keeps its row, with read 0 and empty ranges. Names and string values in entries point
 * into the input bytes or into the unescaped strings, so both must outlive the use of entries.
 */
#include "text/envelope.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <climits>
#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/cores.h"

namespace quarnel::text {

namespace {

constexpr int64_t kMaxInt = int64_t{1} << 53;  // metadata ints within +-2^53
constexpr size_t kMaxNamesChecked = 64;        // more names: left to the caller
constexpr size_t kPrefetchAhead = 8;           // texts fetched ahead of the one read ...
constexpr uint64_t kPrefetchBytes = 512;       // ... their first bytes
constexpr size_t kTextsPerPart = 16384;        // fewer texts: read on the caller's thread
constexpr unsigned kMaxParts = 4;              // at most this many threads read at once

// One text's reader; every step returns false at the first departure from
// the encoder's form, and the caller drops what the text added.
class Reader {
 public:
  Reader(const char* p, const char* end, EnvelopeScan& out) : p_(p), end_(end), out_(out) {}

  // The layout admits no white space and no other order of members: {"k":"a","t":"b","m":{},"u":5}
  // gives times {kNoTime, 5, kNoTime}, while "u" before "c" fails at the closing brace. The
  // literal before metadata() has already taken the opening brace of the metadata.
  bool envelope(Piece& key, Piece& text, int64_t times[3]) {
    if (!literal("{\"k\":") || !string(key) || !literal(",\"t\":") || !string(text) ||
        !literal(",\"m\":{") || !metadata()) {
      return false;
    }
    static constexpr std::string_view kTimes[3] = {",\"c\":", ",\"u\":", ",\"x\":"};
    for (int i = 0; i < 3; ++i) {
      if (literal(kTimes[i]) && !time(times[i])) return false;
    }
    return literal("}") && p_ == end_;
  }

 private:
  // Moves p_ just on a full match, so a caller can try alternatives at the same position, as
  // value() and the optional times do.
  bool literal(std::string_view s) {
    if (static_cast<size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0) {
      return false;
    }
    p_ += s.size();
    return true;
  }

  // One UTF-8 sequence of a non-ASCII code point, as Python's strict
  // decoder accepts it (no overlong form, no surrogate, at most U+10FFFF).
  bool utf8_sequence() {
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    const size_t left = static_cast<size_t>(end_ - p_);
    // Checks the bound before the byte, so cont(1) has to precede the comparisons of s[1] below.
    // The callers have already made sure that s[0] exists.
    auto cont = [&](size_t i) { return i < left && (s[i] & 0xC0) == 0x80; };
    size_t n;
    if (s[0] >= 0xC2 && s[0] <= 0xDF) {
      n = 2;
    } else if (s[0] >= 0xE0 && s[0] <= 0xEF) {
      // The second byte narrows the range: ED A0 80 would be the surrogate U+D800 and fails as A0
      // > 9F; E0 80 80 would be an overlong form and fails as 80 < A0.
      if (!cont(1) || (s[0] == 0xE0 && s[1] < 0xA0) || (s[0] == 0xED && s[1] > 0x9F)) return false;
      n = 3;
    } else if (s[0] >= 0xF0 && s[0] <= 0xF4) {
      if (!cont(1) || (s[0] == 0xF0 && s[1] < 0x90) || (s[0] == 0xF4 && s[1] > 0x8F)) return false;
      n = 4;
    } else {
      return false;
    }
    for (size_t i = 1; i < n; ++i) {
      if (!cont(i)) return false;
    }
    p_ += n;
    return true;
  }

  bool escape(std::string& into) {
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': into += '"'; return true;
      case '\\': into += '\\'; return true;
      case '/': into += '/'; return true;
      case 'b': into += '\b'; return true;
      case 'f': into += '\f'; return true;
      case 'n': into += '\n'; return true;
      case 'r': into += '\r'; return true;
      case 't': into += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    if (end_ - p_ < 4 || p_[0] != '0' || p_[1] != '0') return false;
    unsigned code = 0;
    for (int i = 2; i < 4; ++i) {
      const char h = p_[i];
      const unsigned d = h >= '0' && h <= '9'   ? h - '0'
                         : h >= 'a' && h <= 'f' ? h - 'a' + 10
                         : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                : 16;
      if (d == 16) return false;
      code = code * 16 + d;
    }
    if (code >= 0x20) return false;
    into += static_cast<char>(code);
    p_ += 4;
    return true;
  }

  // Moves past plain characters: ASCII that is not '"', '\\' or a control.
  void skip_plain() {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    // Non-zero exactly when some byte of v is 0: subtracting 1 from it borrows into its high bit.
    // XOR with 0x22 or 0x5C turns a quote or backslash into such a byte.
    auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    while (end_ - p_ >= 8) {
      uint64_t w;
      std::memcpy(&w, p_, 8);
      const uint64_t special = (w & kHigh) | ((w - 0x20 * kOnes) & ~w & kHigh) |
                               has_zero(w ^ (0x22 * kOnes)) | has_zero(w ^ (0x5C * kOnes));
      if (special) break;
      p_ += 8;
    }
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return;
      ++p_;
    }
  }

  // The characters of a string up to its closing quote, as they stand
  // (no escape among them: the piece points into the text).
  bool string(Piece& piece) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    for (;;) {
      skip_plain();
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        piece = {start, static_cast<uint64_t>(p_ - start)};
        ++p_;
        return true;
      }
      if (c == '\\') return escaped_string(start, piece);
      if (c < 0x20 || !utf8_sequence()) return false;
    }
  }

  // The rest of a string that holds an escape, from its first backslash.
  bool escaped_string(const char* start, Piece& piece) {
    // The piece set at the end points into this string, and a short string may hold its bytes
    // inside its own object, so the elements of out_.unescaped must stay in place while more are
    // added.
    std::string& into = out_.unescaped.emplace_back(start, p_);
    for (;;) {
      const char* run = p_;
      skip_plain();
      into.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\') {
        ++p_;
        if (!escape(into)) return false;
        continue;
      }
      run = p_;
      if (c < 0x20 || !utf8_sequence()) return false;
      into.append(run, p_);
    }
    ++p_;
    // Taken after the last append, since an append may move the buffer.
    piece = {into.data(), into.size()};
    return true;
  }

  // Decimal digits from p_ on, at most max_digits of them, as a value;
  // false when there are none or more.
  bool digits_value(size_t max_digits, uint64_t& value) {
    const char* start = p_;
    value = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      // The limit also keeps value from overflowing: 19 nines, the most a caller here allows, is
      // still below 2^64.
      if (static_cast<size_t>(p_ - start) == max_digits) return false;
      value = value * 10 + static_cast<uint64_t>(*p_++ - '0');
    }
    return p_ != start;
  }

  // JSON's number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; fraction
  // or exponent: a float. Its end: at the next ',' or '}'.
  bool number(MetadataEntry& entry) {
    const char* start = p_;
    auto digits = [&] {
      const char* from = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ - from;
    };
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    // A leading zero stands alone: in 01 the number ends before the 1, and metadata() then refuses
    // the text for want of a ',' or '}'.
    if (*p_ == '0') {
      ++p_;
    } else if (digits() == 0) {
      return false;
    }
    bool real = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (digits() == 0) return false;
      real = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (digits() == 0) return false;
      real = true;
    }
    if (real) {
      double v = 0;
      const auto [at, ec] = std::from_chars(start, p_, v);
      if (ec != std::errc() || at != p_ || !std::isfinite(v)) return false;
      entry.kind = ValueKind::kFloat;
      entry.number = v;
      return true;
    }
    const bool negative = *start == '-';
    const char* end = p_;
    // The walk above checked the form; the digits are now read again from behind the sign. 16
    // digits suffice for 2^53 = 9007199254740992, and -0 becomes 0.
    p_ = start + negative;
    uint64_t v = 0;
    if (!digits_value(16, v) || p_ != end || v > static_cast<uint64_t>(kMaxInt)) return false;
    entry.kind = ValueKind::kInt;
    entry.integer = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
  }

  bool value(MetadataEntry& entry) {
    if (p_ == end_) return false;
    if (*p_ == '"') {
      entry.kind = ValueKind::kString;
      return string(entry.string);
    }
    if (literal("true")) {
      entry.kind = ValueKind::kTrue;
      return true;
    }
    if (literal("false")) {
      entry.kind = ValueKind::kFalse;
      return true;
    }
    // null, arrays and nested objects end up here too and fail, as they begin with neither a sign
    // nor a digit.
    return number(entry);
  }

  // Leaves out the last entry, which is the one being checked. Names are compared after
  // unescaping, so "a\/b" repeats "a/b"; a repeated name makes the whole text unread.
  bool fresh_name(const Piece& name, size_t first) const {
    const std::string_view s(name.data, name.size);
    for (size_t i = first; i + 1 < out_.entries.size(); ++i) {
      const Piece& other = out_.entries[i].name;
      if (std::string_view(other.data, other.size) == s) return false;
    }
    return true;
  }

  bool metadata() {
    if (literal("}")) return true;
    const size_t first = out_.entries.size();
    for (;;) {
      // Tested before an entry is added: 64 names pass, a 65th fails. The cap also bounds the
      // pairwise comparisons of fresh_name().
      if (out_.entries.size() - first >= kMaxNamesChecked) return false;
      MetadataEntry& entry = out_.entries.emplace_back();
      if (!string(entry.name) || !literal(":") || !value(entry) || !fresh_name(entry.name, first)) {
        return false;
      }
      if (literal("}")) return true;
      if (!literal(",")) return false;
    }
  }

  // An int of 0 to 2^63 - 1, no sign, no leading zero.
  bool time(int64_t& into) {
    const char* start = p_;
    uint64_t v = 0;
    // digits_value() comes first: it fails on no digits, so *start is a digit when read. 0 passes,
    // 05 does not; INT64_MAX has 19 digits.
    if (!digits_value(19, v) || (*start == '0' && p_ - start > 1) ||
        v > static_cast<uint64_t>(INT64_MAX)) {
      return false;
    }
    into = static_cast<int64_t>(v);
    return true;
  }

  const char* p_;
  const char* end_;
  EnvelopeScan& out_;
};

// The envelopes of texts [0, n) on the calling thread.
EnvelopeScan scan_part(const char* bytes, const uint64_t* starts, const uint64_t* ends,
                       size_t n) {
  EnvelopeScan out;
  out.read.assign(n, 0);
  out.key_bounds.assign(n + 1, 0);
  out.text_bounds.assign(n + 1, 0);
  out.ascii.assign(n, 1);
  out.entry_bounds.assign(n + 1, 0);
  out.created.assign(n, kNoTime);
  out.updated.assign(n, kNoTime);
  out.expires.assign(n, kNoTime);
  for (size_t i = 0; i < n; ++i) {
    if (i + kPrefetchAhead < n) {  // texts lie apart (in a file, between vectors): fetch ahead
      const char* next = bytes + starts[i + kPrefetchAhead];
      const uint64_t size = ends[i + kPrefetchAhead] - starts[i + kPrefetchAhead];
      for (uint64_t b = 0; b < size && b < kPrefetchBytes; b += 64) __builtin_prefetch(next + b);
    }
    const size_t entries = out.entries.size();
    int64_t times[3] = {kNoTime, kNoTime, kNoTime};
    Piece key, text;
    Reader reader(bytes + starts[i], bytes + ends[i], out);
    int64_t code_points = 0;
    if (reader.envelope(key, text, times)) {
      out.read[i] = 1;
      out.keys.append(key.data, key.size);
      out.texts.append(text.data, text.size);
      // U+00E9 is C3 A9: two bytes, one counted, so the text is not ASCII. key_bounds count bytes,
      // text_bounds code points.
      for (uint64_t b = 0; b < text.size; ++b) {  // the bytes that do not continue a sequence
        code_points += (static_cast<uint8_t>(text.data[b]) & 0xC0) != 0x80;
      }
      out.ascii[i] = static_cast<uint64_t>(code_points) == text.size;
      out.all_ascii &= out.ascii[i] != 0;
      out.created[i] = times[0];
      out.updated[i] = times[1] == kNoTime ? times[0] : times[1];
      out.expires[i] = times[2];
    } else {
      out.entries.resize(entries);  // its unescaped strings stay, unused
    }
    out.key_bounds[i + 1] = out.keys.size();
    out.text_bounds[i + 1] = out.text_bounds[i] + code_points;
    out.entry_bounds[i + 1] = out.entries.size();
  }
  return out;
}

// Appends `offset` plus each of bounds[1..] to into (bounds of a later part).
template <class T>
void append_bounds(std::vector<T>& into, const std::vector<T>& bounds, T offset) {
  into.reserve(into.size() + bounds.size() - 1);
  // bounds[0] is 0 and stands for the last bound already in into, so it is left out: {0, 3} and
  // {0, 2, 5} with offset 3 give {0, 3, 5, 8}.
  for (size_t i = 1; i < bounds.size(); ++i) into.push_back(bounds[i] + offset);
}

template <class T>
void append(std::vector<T>& into, const std::vector<T>& more) {
  into.insert(into.end(), more.begin(), more.end());
}

// A later part's scan appended to out, as if one scan had read both.
void join_part(EnvelopeScan& out, EnvelopeScan&& part) {
  append(out.read, part.read);
  // Offsets must be read before the matching data grows: keys.size() before the keys are appended,
  // entries.size() before the entries. Text offsets come from the last bound, as texts.size()
  // would count bytes, not code points.
  append_bounds<uint64_t>(out.key_bounds, part.key_bounds, out.keys.size());
  out.keys += part.keys;
  append_bounds<int64_t>(out.text_bounds, part.text_bounds, out.text_bounds.back());
  out.texts += part.texts;
  append(out.ascii, part.ascii);
  out.all_ascii &= part.all_ascii;
  append_bounds<uint64_t>(out.entry_bounds, part.entry_bounds, out.entries.size());
  append(out.entries, part.entries);
  append(out.created, part.created);
  append(out.updated, part.updated);
  append(out.expires, part.expires);
  // The entries just appended may point into these strings, so the containers move along with
  // them.
  out.parts_unescaped.push_back(std::move(part.unescaped));
  for (auto& more : part.parts_unescaped) out.parts_unescaped.push_back(std::move(more));
}

}  // namespace

EnvelopeScan scan_envelopes(const char* bytes, const uint64_t* starts, const uint64_t* ends,
                            size_t n) {
  // Fewer than 32768 texts give at most one part; 50000 give up to 3, split at 16666 and 33333.
  const unsigned parts = static_cast<unsigned>(
      std::min<size_t>({n / kTextsPerPart, kMaxParts, usable_cores()}));
  if (parts <= 1) return scan_part(bytes, starts, ends, n);
  std::vector<EnvelopeScan> scans(parts);
  std::vector<std::exception_ptr> errors(parts);
  auto read = [&](unsigned p) {
    const size_t from = n * p / parts, to = n * (p + 1) / parts;
    try {
      scans[p] = scan_part(bytes, starts + from, ends + from, to - from);
    } catch (...) {
      // An exception leaving a thread's function would end the process, so it waits in the part's
      // own slot. Parts share no slot, hence no lock.
      errors[p] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(parts - 1);
  try {
    for (unsigned p = 1; p < parts; ++p) pool.emplace_back(read, p);
  } catch (const std::system_error&) {  // no more threads: the rest read here
    // pool holds parts 1 to pool.size(): if the second of three threads fails to start, parts 2
    // and 3 are read here.
    for (unsigned p = static_cast<unsigned>(pool.size()) + 1; p < parts; ++p) read(p);
  }
  read(0);
  // The threads are joined before an error is rethrown, as they write to scans and errors in this
  // stack frame.
  for (auto& t : pool) t.join();
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  EnvelopeScan out = std::move(scans[0]);
  for (unsigned p = 1; p < parts; ++p) join_part(out, std::move(scans[p]));
  return out;
}

}  // namespace quarnel::text
