// The classes of characters the tokeniser reads: a few bits per code point
// (word character, upper or lower case, decimal digit, underscore, joiner,
// dot, comma). ASCII's are fixed here; those of other code points come from
// the caller (the Python layer knows Unicode's categories), registered once
// per code point before a text holding it is scanned; a code point never
// registered reads as 0 (neither word nor joiner nor comma).
//
// Invariant: a registered class never changes (registering the same code
// point again writes the same bits).
//
// Thread safety: any thread may read and register at once; the table is of
// relaxed atomics, so a reader sees a code point's class or 0.
#pragma once

#include <atomic>
#include <cstdint>

namespace quarnel::text {

enum CharClass : uint8_t {
  kAlnum = 1,  // a letter, a digit or a combining mark
  kUpper = 2,
  kLower = 4,
  kDigit = 8,  // a decimal digit of any script
  kUnder = 16,
  kJoin = 32,  // - . / : @
  kDot = 64,   // a joiner that is '.'
  kComma = 128,
};

inline constexpr uint8_t kWord = kAlnum | kUnder;
inline constexpr uint32_t kCodePoints = 0x110000;

// The class of an ASCII character.
constexpr uint8_t ascii_class(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return kAlnum | kUpper;
  if (c >= 'a' && c <= 'z') return kAlnum | kLower;
  if (c >= '0' && c <= '9') return kAlnum | kDigit;
  if (c == '_') return kUnder;
  if (c == '.') return kJoin | kDot;
  if (c == '-' || c == '/' || c == ':' || c == '@') return kJoin;
  if (c == ',') return kComma;
  return 0;
}

// The registered classes of code points from 128 up.
class CharClasses {
 public:
  static CharClasses& shared();

  // Registers the class of code point c (>= 128 and < 0x110000; others are
  // ignored).
  void set(uint32_t c, uint8_t bits);

  uint8_t of(uint32_t c) const {
    if (c < 128) return ascii_class(c);
    if (c >= kCodePoints) return 0;
    return table_[c].load(std::memory_order_relaxed);
  }

 private:
  std::atomic<uint8_t> table_[kCodePoints] = {};
};

}  // namespace quarnel::text
