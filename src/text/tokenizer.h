// The tokeniser of the keyword index and its 64-bit term keys.
//
// A text arrives as its code points (1, 2 or 4 bytes each, as a str holds
// them) with, for a text that is not ASCII, its case fold aligned code point
// by code point (the caller normalises: NFKC, then casefold); an ASCII text's
// fold (A-Z to a-z) is made here. Classes are those of text/char_classes.h.
//
// Terms. A token is a run of word characters that single joiners (- . / : @)
// between two word characters bind, and a comma between digit groups (a
// digit before, exactly three after); the comma is dropped from the term. A
// token gives its whole form; a token holding a joiner or an underscore also
// gives its pieces (runs of letters and digits, a dot between two digits
// binding); every piece with case changes (aB, 1B, ABc) also gives its parts.
// Terms come in reading order: by start, a longer one first.
//
// Keys. sum over the term's characters c_j of (fold(c_j) + 1) * P^j mod 2^64,
// mixed with the term's length by splitmix64's finaliser.
//
// Thread safety: a Scanner is used by one thread at a time (it holds scratch
// buffers); the free functions make one of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "text/char_classes.h"

namespace quarnel::text {

// Code points held as width-byte integers (width 1, 2 or 4).
struct CodePoints {
  const void* data = nullptr;
  size_t size = 0;
  uint8_t width = 1;

  uint32_t at(size_t i) const {
    switch (width) {
      case 1: return static_cast<const uint8_t*>(data)[i];
      case 2: return static_cast<const uint16_t*>(data)[i];
      default: return static_cast<const uint32_t*>(data)[i];
    }
  }
};

// A text and its case fold (fold.size == 0: fold ASCII here, other code
// points as they are).
struct TextInput {
  CodePoints text;
  CodePoints fold;
};

// Throws std::invalid_argument when a width is not 1, 2 or 4 or a fold's
// length differs from its text's.
void check_input(const TextInput& input);

inline constexpr uint64_t kHashBase = (0x100000001B3ull * 0x9E3779B1ull) | 1u;

// The key of the term of folded code points chars[0, n).
uint64_t term_key(const uint32_t* chars, size_t n);

class Scanner {
 public:
  // Calls emit(const uint32_t* folded, size_t n) for each term of input in
  // reading order. The input must have passed check_input.
  template <class Emit>
  void scan(const TextInput& input, Emit&& emit);

  // Appends the key of every term of input to keys; returns how many.
  size_t append_keys(const TextInput& input, std::vector<uint64_t>& keys);

  // The terms of input as folded code points, in reading order.
  std::vector<std::u32string> terms(const TextInput& input);

 private:
  void load(const TextInput& input);
  // 0: outside every token; 1: inside one, dropped (a comma); 2: kept.
  int role(size_t i) const;
  bool digit_dot(size_t i) const;
  template <class Emit>
  void emit_token(Emit& emit);

  // Classes with one zero before and five after: cls(i) = classes_[i + 1].
  uint8_t cls(size_t i) const { return classes_[i + 1]; }
  uint8_t cls_before(size_t i) const { return classes_[i]; }

  std::vector<uint8_t> classes_;
  std::vector<uint32_t> folded_;
  size_t size_ = 0;
  // The kept characters of the token being emitted: the first kept_size_
  // (the buffers are as long as the longest text loaded yet).
  std::vector<uint32_t> kept_;
  std::vector<uint8_t> kept_classes_;
  std::vector<uint8_t> piece_;
  size_t kept_size_ = 0;
  bool broken_ = false;
};

// ---------------------------------------------------------------------------

template <class Emit>
void Scanner::scan(const TextInput& input, Emit&& emit) {
  load(input);
  size_t i = 0;
  while (i < size_) {
    if (role(i) == 0) {
      ++i;
      continue;
    }
    kept_size_ = 0;
    broken_ = false;
    for (int r; i < size_ && (r = role(i)) != 0; ++i) {
      if (r == 1) continue;
      const uint8_t c = cls(i);
      const bool piece = (c & kAlnum) != 0 || digit_dot(i);
      kept_[kept_size_] = folded_[i];
      kept_classes_[kept_size_] = c;
      piece_[kept_size_++] = piece;
      broken_ |= !piece;
    }
    emit_token(emit);
  }
}

template <class Emit>
void Scanner::emit_token(Emit& emit) {
  const uint32_t* k = kept_.data();
  const size_t m = kept_size_;
  emit(k, m);
  size_t a = 0;
  while (a < m) {
    if (!piece_[a]) {
      ++a;
      continue;
    }
    size_t b = a + 1;
    while (b < m && piece_[b]) ++b;
    if (broken_) emit(k + a, b - a);
    // Parts: split where the case changes.
    size_t part = a;
    for (size_t u = a + 1; u < b; ++u) {
      if (!(kept_classes_[u] & kUpper)) continue;
      const uint8_t prev = kept_classes_[u - 1];
      const bool next_lower = u + 1 < b && (kept_classes_[u + 1] & kLower);
      if ((prev & (kLower | kDigit)) || ((prev & kUpper) && next_lower)) {
        emit(k + part, u - part);
        part = u;
      }
    }
    if (part != a) emit(k + part, b - part);
    a = b;
  }
}

}  // namespace quarnel::text
