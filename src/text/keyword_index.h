// KeywordIndex: Okapi BM25 over texts identified by 64-bit doc ids, kept in
// step one text at a time; the public header of text/ (the tokeniser and
// the character classes come with it).
//
// Layout: a sorted array of term keys with CSR postings (doc slot int32,
// term frequency uint16, slots increasing within a key), a delta of the
// postings added since the last merge (key -> slots and frequencies), and a
// live flag per doc slot. A removal clears the flag; a merge folds the
// delta in, drops the removed texts' postings and renumbers the live slots
// in order. Doc ids find their slots through the merged ids sorted (with
// their slots) and a table of the slots added since.
//
// Scores: K1 and B as given; idf = ln(1 + (N - df + 0.5) / (df + 0.5)); N,
// df and the mean length count the live texts only, and a doc's terms add
// up rarest first (by df, then key: an order of the content, not of the
// slots), so any run of additions and removals scores exactly as a fresh
// build of the same texts. Ties rank by doc id. A search stops scoring the
// texts that cannot reach the k best any more (see search).
//
// Thread safety: const methods only read (any number at once, each with
// scratch of its thread); the others need the caller's exclusive lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text/char_classes.h"
#include "text/tokenizer.h"

namespace quarnel::text {

struct MergePolicy {
  int64_t min_additions = 2048;  // merge once the additions reach this many texts ...
  int64_t addition_share = 16;   // ... and 1/addition_share of the live texts,
  int64_t dead_share = 4;        // or once 1/dead_share of the postings are dead
};

// (text index, key) of every term of texts, text by text in reading order.
struct TermKeys {
  std::vector<int32_t> texts;
  std::vector<uint64_t> keys;
};
TermKeys term_keys(const std::vector<TextInput>& texts);

class KeywordIndex {
 public:
  using Hit = std::pair<int64_t, double>;

  // Throws std::invalid_argument unless k1 >= 0 and 0 <= b <= 1.
  KeywordIndex(double k1, double b);

  // Replaces everything with these texts (ids[i] the id of texts[i]),
  // tokenised on up to `threads` threads (0: every usable core; one when
  // the texts hold at most serial_chars code points) in runs of about
  // run_chars code points. Throws std::invalid_argument (the index as it
  // was) when an id appears twice or the sizes differ.
  void build(const std::vector<int64_t>& ids, const std::vector<TextInput>& texts,
             unsigned threads, size_t run_chars, size_t serial_chars = 0);

  // Indexes one text. Throws std::invalid_argument when id is indexed.
  void add(int64_t id, const TextInput& text, const MergePolicy& policy);

  // Drops one text; false when id is not indexed.
  bool remove(int64_t id, const MergePolicy& policy);

  bool contains(int64_t id) const { return slot_of(id) >= 0; }
  int64_t size() const { return live_; }

  // The k best (id, score), best first, ties by id; with allowed
  // (allowed_size ids, in any order), only among those.
  std::vector<Hit> search(const TextInput& query, size_t k, const int64_t* allowed,
                          size_t allowed_size, bool filtered) const;

  void merge();

  // The arrays, for inspection (slot order; keys sorted, ptr the CSR).
  const std::vector<int64_t>& ids() const { return ids_; }
  const std::vector<int32_t>& lengths() const { return lengths_; }
  const std::vector<int32_t>& distinct_terms() const { return nterms_; }
  const std::vector<uint64_t>& keys() const { return keys_; }
  const std::vector<int64_t>& ptr() const { return ptr_; }
  const std::vector<int32_t>& posting_slots() const { return post_slot_; }
  const std::vector<uint16_t>& posting_tfs() const { return post_tf_; }
  size_t nbytes() const;

 private:
  struct Delta {
    std::vector<int32_t> slots;
    std::vector<uint16_t> tfs;
  };
  struct Entry {
    uint64_t key;
    int32_t slot;
    uint16_t tf;
  };

  int32_t slot_of(int64_t id) const;
  void clear();
  void sort_ids();
  struct RangeKeys {
    std::vector<uint64_t> keys;    // the range's distinct keys, sorted
    std::vector<int32_t> order;    // the number of each, in that order
    std::vector<int64_t> at;       // by number: where its entries start in the range
    std::vector<int32_t> id_of;    // by entry: its key's number
  };

  static void count_terms(std::vector<uint64_t>& keys, std::vector<Entry>& out, int32_t slot);
  static void distinct_keys(const Entry* first, const Entry* last, RangeKeys& out);
  void group(std::vector<std::vector<Entry>>& runs, unsigned threads);
  double term_weight(double tf, int32_t length, double idf, double avgdl) const {
    const double norm = length * (k1_ * b_ / avgdl) + k1_ * (1.0 - b_);
    return tf * (idf * (k1_ + 1.0)) / (tf + norm);
  }

  double k1_, b_;
  int64_t live_ = 0;
  std::vector<int64_t> ids_;       // doc id of each slot
  std::vector<int32_t> lengths_;   // terms of each slot's text
  std::vector<int32_t> nterms_;    // distinct terms of each slot's text
  std::vector<uint8_t> alive_;
  size_t base_slots_ = 0;          // slots of the merged postings
  int64_t total_length_ = 0;
  int64_t entries_ = 0;            // postings, live and dead
  int64_t dead_entries_ = 0;
  std::vector<std::pair<int64_t, int32_t>> by_id_;  // merged (id, slot), by id
  std::unordered_map<int64_t, int32_t> added_;      // slots added since
  std::vector<uint64_t> keys_;
  std::vector<int64_t> ptr_{0};
  std::vector<int32_t> post_slot_;
  std::vector<uint16_t> post_tf_;
  std::unordered_map<uint64_t, Delta> delta_;
};

}  // namespace quarnel::text
