/*
 * Turns one text into its term keys or its terms. load widens the code points into two parallel
 * arrays, character classes and folded characters; role and digit_dot then decide from the classes
 * alone what belongs to a token, so scan has to call load first. append_keys and terms share that
 * scan and differ only in what they do with each emitted run.
 */
#include "text/tokenizer.h"

#include <stdexcept>
#include <type_traits>

namespace quarnel::text {

void check_input(const TextInput& input) {
  for (const CodePoints* cp : {&input.text, &input.fold}) {
    if (cp->width != 1 && cp->width != 2 && cp->width != 4) {
      throw std::invalid_argument("code points must be 1, 2 or 4 bytes wide");
    }
  }
  if (input.fold.size != 0 && input.fold.size != input.text.size) {
    throw std::invalid_argument("the fold of a text must have as many code points as the text");
  }
}

uint64_t term_key(const uint32_t* chars, size_t n) {
  uint64_t h = 0, power = 1;
  for (size_t j = 0; j < n; ++j) {
    // The + 1 lets a zero code point count: one zero character sums to 1, the empty term to 0.
    h += (uint64_t{chars[j]} + 1) * power;
    power *= kHashBase;
  }
  h ^= uint64_t{n} * 0x9E3779B97F4A7C15ull;
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 31;
  return h;
}

namespace {

template <class T, class U>
void load_as(const T* text, const U* fold, size_t n, uint8_t* classes, uint32_t* folded) {
  const CharClasses& table = CharClasses::shared();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = text[i];
    classes[i] = c < 128 ? ascii_class(c) : table.of(c);
    if constexpr (std::is_same_v<U, void>) {
      folded[i] = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    } else {
      folded[i] = fold[i];
    }
  }
}

template <class T>
void load_text(const T* text, const CodePoints& fold, size_t n, uint8_t* classes,
               uint32_t* folded) {
  // A fold of size 0 takes case 0 whatever its width says, so its data pointer is not read.
  switch (fold.size == 0 ? 0 : fold.width) {
    case 0: load_as<T, void>(text, nullptr, n, classes, folded); break;
    case 1: load_as(text, static_cast<const uint8_t*>(fold.data), n, classes, folded); break;
    case 2: load_as(text, static_cast<const uint16_t*>(fold.data), n, classes, folded); break;
    default: load_as(text, static_cast<const uint32_t*>(fold.data), n, classes, folded); break;
  }
}

}  // namespace

void Scanner::load(const TextInput& input) {
  size_ = input.text.size;
  // assign zeroes the guards again on every load. The furthest look, cls(i + 4) at the last
  // character, reads classes_[size_ + 4], inside the size_ + 6 entries.
  classes_.assign(size_ + 6, 0);
  folded_.resize(size_);
  if (kept_.size() < size_) {  // grown only: a token is never longer than its text
    kept_.resize(size_);
    kept_classes_.resize(size_);
    piece_.resize(size_);
  }
  uint8_t* classes = classes_.data() + 1;
  switch (input.text.width) {
    case 1:
      load_text(static_cast<const uint8_t*>(input.text.data), input.fold, size_, classes,
                folded_.data());
      break;
    case 2:
      load_text(static_cast<const uint16_t*>(input.text.data), input.fold, size_, classes,
                folded_.data());
      break;
    default:
      load_text(static_cast<const uint32_t*>(input.text.data), input.fold, size_, classes,
                folded_.data());
      break;
  }
}

int Scanner::role(size_t i) const {
  const uint8_t c = cls(i);
  if (c & kWord) return 2;
  // A joiner beside another joiner or at either end of the text gets 0, so a--b gives two tokens.
  if (c & kJoin) return (cls_before(i) & kWord) && (cls(i + 1) & kWord) ? 2 : 0;
  if (c & kComma) {
    // In 1,234 the comma sees three digits and then the zero guard, so it groups; in 1,2345 the
    // look at i + 4 finds a digit, and the comma ends the token.
    const bool groups = (cls_before(i) & kDigit) && (cls(i + 1) & kDigit) &&
                        (cls(i + 2) & kDigit) && (cls(i + 3) & kDigit) && !(cls(i + 4) & kDigit);
    return groups ? 1 : 0;
  }
  return 0;
}

bool Scanner::digit_dot(size_t i) const {
  return (cls(i) & kDot) && (cls_before(i) & kDigit) && (cls(i + 1) & kDigit);
}

size_t Scanner::append_keys(const TextInput& input, std::vector<uint64_t>& keys) {
  const size_t before = keys.size();
  scan(input, [&](const uint32_t* chars, size_t n) { keys.push_back(term_key(chars, n)); });
  return keys.size() - before;
}

std::vector<std::u32string> Scanner::terms(const TextInput& input) {
  std::vector<std::u32string> out;
  scan(input, [&](const uint32_t* chars, size_t n) {
    // Copies the run, because chars points into scratch that the next token overwrites.
    out.emplace_back(reinterpret_cast<const char32_t*>(chars), n);
  });
  return out;
}

}  // namespace quarnel::text
