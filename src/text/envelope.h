// The reader of memory envelopes in the encoder's own form, for the opening
// of a memory store: many node texts read in one pass, their keys, texts,
// metadata and times picked out and their strings unescaped.
//
// The form read here is exactly what the Python layer's encoder writes:
//   {"k":S,"t":S,"m":{S:V,...}[,"c":T][,"u":T][,"x":T]}
// with no space anywhere, S a JSON string of valid UTF-8 whose escapes are
// among \" \\ \/ \b \f \n \r \t and \u00XX below 0x20, V a string, true,
// false, an int within +-2^53 or a finite float (JSON's number grammar, a
// fraction or an exponent present), T an int of 0 to 2^63 - 1 without a
// sign, and no metadata name twice. Every text in that form is read as
// JSON reads it; any other text (another order, a space, a name twice, any
// other escape or value, bytes that are not UTF-8) is not read here but
// left to the caller's own reader, which decides whether it is an envelope
// at all. So this reader never accepts what the caller's would refuse, and
// what it accepts it reads as the caller's would.
//
// Thread safety: scan_envelopes reads only its arguments; any number may
// run at once. Many texts are read in parts on a few threads of its own,
// joined back in the texts' order: the result is the one-thread result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace quarnel::text {

// A string's unescaped UTF-8: in the scanned bytes themselves when it
// holds no escape, else in EnvelopeScan::unescaped.
struct Piece {
  const char* data = nullptr;
  uint64_t size = 0;
};

enum class ValueKind : uint8_t { kString, kInt, kFloat, kFalse, kTrue };

struct MetadataEntry {
  Piece name;
  ValueKind kind = ValueKind::kString;
  Piece string;       // kString
  int64_t integer = 0;  // kInt
  double number = 0;    // kFloat
};

inline constexpr int64_t kNoTime = -1;

struct EnvelopeScan {
  // Per text: 1 when read here, 0 when left to the caller (then its key
  // and text are empty, it has no entries and no times).
  std::vector<uint8_t> read;
  // The keys back to back (UTF-8, unescaped): key i is
  // keys[key_bounds[i], key_bounds[i + 1]).
  std::string keys;
  std::vector<uint64_t> key_bounds;
  // The memories' texts back to back (UTF-8, unescaped), for one string
  // of code points: text i from text_bounds[i] to text_bounds[i + 1] code
  // points in; ascii[i] 1 when all of its code points are ASCII.
  std::string texts;
  std::vector<int64_t> text_bounds;
  std::vector<uint8_t> ascii;
  bool all_ascii = true;
  // Text i's metadata entries: entries[entry_bounds[i], entry_bounds[i + 1]).
  std::vector<uint64_t> entry_bounds;
  std::vector<MetadataEntry> entries;
  // Microseconds, kNoTime where the envelope has none; updated is created
  // where the envelope leaves it out.
  std::vector<int64_t> created, updated, expires;
  // The strings that held escapes, unescaped (a deque: they never move),
  // and those of the parts read on other threads (their deques moved
  // whole: their strings stay where the pieces point).
  std::deque<std::string> unescaped;
  std::deque<std::deque<std::string>> parts_unescaped;
};

// The envelopes of n texts in bytes, text i from starts[i] to ends[i]. The
// metadata's pieces point into bytes, which must outlive the result.
EnvelopeScan scan_envelopes(const char* bytes, const uint64_t* starts, const uint64_t* ends,
                            size_t n);

}  // namespace quarnel::text
