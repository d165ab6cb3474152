/*
 * Keeps one process-wide table of character classes, built on first use and written by relaxed
 * stores.
 */
#include "text/char_classes.h"

namespace quarnel::text {

CharClasses& CharClasses::shared() {
  static CharClasses classes;
  return classes;
}

void CharClasses::set(uint32_t c, uint8_t bits) {
  if (c < 128 || c >= kCodePoints) return;
  table_[c].store(bits, std::memory_order_relaxed);
}

}  // namespace quarnel::text
