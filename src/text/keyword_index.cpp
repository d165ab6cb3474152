#include "text/keyword_index.h"

#include "base/cores.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>

namespace quarnel::text {

namespace {

constexpr uint32_t kMaxTf = std::numeric_limits<uint16_t>::max();
constexpr int kBucketBits = 8;  // postings grouped in 256 ranges of keys
constexpr size_t kBuckets = size_t{1} << kBucketBits;
constexpr size_t kInsertionSortMax = 48;  // a text's terms sorted in place up to this many

// Runs task(i) for every i < tasks on up to `threads` threads (the caller's
// among them); the first exception of any task is rethrown.
template <class Task>
void run_tasks(unsigned threads, size_t tasks, Task&& task) {
  if (threads == 0) threads = usable_cores();
  const unsigned n = static_cast<unsigned>(std::min<size_t>(threads, tasks));
  if (n <= 1) {
    for (size_t i = 0; i < tasks; ++i) task(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::exception_ptr error;
  std::atomic<bool> failed{false};
  auto work = [&] {
    try {
      for (size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < tasks;) {
        task(i);
      }
    } catch (...) {
      if (!failed.exchange(true)) error = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(n - 1);
  for (unsigned t = 1; t < n; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

Scanner& thread_scanner() {
  thread_local Scanner scanner;
  return scanner;
}

// Where the runs of texts of about run_chars characters start and end.
std::vector<size_t> run_bounds(const std::vector<TextInput>& texts, size_t run_chars,
                               size_t& total) {
  std::vector<size_t> bounds{0};
  size_t chars = 0;
  total = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    chars += texts[i].text.size + 1;
    total += texts[i].text.size;
    if (chars >= run_chars && i + 1 < texts.size()) {
      bounds.push_back(i + 1);
      chars = 0;
    }
  }
  bounds.push_back(texts.size());
  return bounds;
}

}  // namespace

TermKeys term_keys(const std::vector<TextInput>& texts) {
  for (const auto& t : texts) check_input(t);
  TermKeys out;
  Scanner& scanner = thread_scanner();
  for (size_t i = 0; i < texts.size(); ++i) {
    const size_t n = scanner.append_keys(texts[i], out.keys);
    out.texts.insert(out.texts.end(), n, static_cast<int32_t>(i));
  }
  return out;
}

KeywordIndex::KeywordIndex(double k1, double b) : k1_(k1), b_(b) {
  if (!(k1 >= 0 && b >= 0 && b <= 1)) {
    throw std::invalid_argument("BM25 needs k1 >= 0 and 0 <= b <= 1, got k1=" + std::to_string(k1) +
                                ", b=" + std::to_string(b));
  }
}

void KeywordIndex::clear() {
  live_ = 0;
  ids_.clear();
  lengths_.clear();
  nterms_.clear();
  alive_.clear();
  base_slots_ = 0;
  total_length_ = entries_ = dead_entries_ = 0;
  by_id_.clear();
  added_.clear();
  keys_.clear();
  ptr_.assign(1, 0);
  post_slot_.clear();
  post_tf_.clear();
  delta_.clear();
}

void KeywordIndex::sort_ids() {
  by_id_.resize(ids_.size());
  for (size_t s = 0; s < ids_.size(); ++s) by_id_[s] = {ids_[s], static_cast<int32_t>(s)};
  if (!std::is_sorted(by_id_.begin(), by_id_.end())) std::sort(by_id_.begin(), by_id_.end());
  added_.clear();
}

int32_t KeywordIndex::slot_of(int64_t id) const {
  if (auto it = added_.find(id); it != added_.end()) return it->second;
  auto at = std::lower_bound(by_id_.begin(), by_id_.end(), std::pair<int64_t, int32_t>{id, INT32_MIN});
  if (at != by_id_.end() && at->first == id && alive_[at->second]) return at->second;
  return -1;
}

void KeywordIndex::count_terms(std::vector<uint64_t>& keys, std::vector<Entry>& out, int32_t slot) {
  if (keys.size() <= kInsertionSortMax) {  // a text's few terms: no call of std::sort
    for (size_t i = 1; i < keys.size(); ++i) {
      const uint64_t key = keys[i];
      size_t j = i;
      for (; j > 0 && keys[j - 1] > key; --j) keys[j] = keys[j - 1];
      keys[j] = key;
    }
  } else {
    std::sort(keys.begin(), keys.end());
  }
  for (size_t i = 0; i < keys.size();) {
    size_t j = i + 1;
    while (j < keys.size() && keys[j] == keys[i]) ++j;
    out.push_back({keys[i], slot, static_cast<uint16_t>(std::min<size_t>(j - i, kMaxTf))});
    i = j;
  }
}

// The distinct keys of a range of entries, by a hash table on the keys'
// low bits (the keys are mixed): each entry's key's number (id_of), the
// keys sorted (keys, and the number of each in order), and where each
// number's entries start among the range ordered by key (at).
void KeywordIndex::distinct_keys(const Entry* first, const Entry* last, RangeKeys& out) {
  const size_t n = static_cast<size_t>(last - first);
  thread_local std::vector<uint64_t> slot_keys;
  thread_local std::vector<int32_t> slot_ids;
  std::vector<uint64_t> distinct;
  size_t mask = 1023;
  slot_ids.assign(mask + 1, -1);
  slot_keys.resize(mask + 1);
  out.id_of.resize(n);
  out.at.clear();
  auto place = [&](uint64_t key) {
    size_t h = key & mask;
    while (slot_ids[h] >= 0 && slot_keys[h] != key) h = (h + 1) & mask;
    return h;
  };
  for (size_t i = 0; i < n; ++i) {
    const uint64_t key = first[i].key;
    size_t h = place(key);
    if (slot_ids[h] < 0) {
      if ((distinct.size() + 1) * 2 > mask + 1) {  // grown at half full
        mask = mask * 2 + 1;
        slot_ids.assign(mask + 1, -1);
        slot_keys.resize(mask + 1);
        for (size_t d = 0; d < distinct.size(); ++d) {
          const size_t g = place(distinct[d]);
          slot_ids[g] = static_cast<int32_t>(d);
          slot_keys[g] = distinct[d];
        }
        h = place(key);
      }
      slot_ids[h] = static_cast<int32_t>(distinct.size());
      slot_keys[h] = key;
      distinct.push_back(key);
      out.at.push_back(0);
    }
    out.id_of[i] = slot_ids[h];
    ++out.at[slot_ids[h]];
  }
  out.order.resize(distinct.size());
  for (size_t d = 0; d < out.order.size(); ++d) out.order[d] = static_cast<int32_t>(d);
  std::sort(out.order.begin(), out.order.end(),
            [&](int32_t x, int32_t y) { return distinct[x] < distinct[y]; });
  out.keys.resize(distinct.size());
  int64_t next = 0;
  for (size_t r = 0; r < out.order.size(); ++r) {
    const int32_t d = out.order[r];
    out.keys[r] = distinct[d];
    const int64_t count = out.at[d];
    out.at[d] = next;
    next += count;
  }
}

void KeywordIndex::build(const std::vector<int64_t>& ids, const std::vector<TextInput>& texts,
                         unsigned threads, size_t run_chars, size_t serial_chars) {
  if (ids.size() != texts.size()) throw std::invalid_argument("ids and texts differ in number");
  if (ids.size() > static_cast<size_t>(INT32_MAX)) throw std::length_error("too many texts");
  for (const auto& t : texts) check_input(t);
  KeywordIndex next(k1_, b_);
  const size_t n = ids.size();
  next.ids_ = ids;
  next.sort_ids();
  for (size_t i = 1; i < n; ++i) {
    if (next.by_id_[i].first == next.by_id_[i - 1].first) {
      std::unordered_set<int64_t> seen;
      for (int64_t id : ids) {
        if (!seen.insert(id).second) {
          throw std::invalid_argument("doc id " + std::to_string(id) + " appears twice");
        }
      }
    }
  }
  next.lengths_.assign(n, 0);
  next.nterms_.assign(n, 0);
  next.alive_.assign(n, 1);
  size_t chars = 0;
  const std::vector<size_t> bounds = run_bounds(texts, std::max<size_t>(run_chars, 1), chars);
  if (chars <= serial_chars) threads = 1;
  std::vector<std::vector<Entry>> runs(bounds.size() - 1);
  run_tasks(threads, runs.size(), [&](size_t r) {
    Scanner& scanner = thread_scanner();
    std::vector<uint64_t> keys;
    size_t run = 0;  // room for a distinct term per four characters, seldom outgrown
    for (size_t i = bounds[r]; i < bounds[r + 1]; ++i) run += texts[i].text.size;
    runs[r].reserve(run / 4 + 16);
    for (size_t i = bounds[r]; i < bounds[r + 1]; ++i) {
      keys.clear();
      next.lengths_[i] = static_cast<int32_t>(scanner.append_keys(texts[i], keys));
      const size_t before = runs[r].size();
      count_terms(keys, runs[r], static_cast<int32_t>(i));
      next.nterms_[i] = static_cast<int32_t>(runs[r].size() - before);
    }
  });
  next.live_ = static_cast<int64_t>(n);
  next.base_slots_ = n;
  for (int32_t length : next.lengths_) next.total_length_ += length;
  next.group(runs, threads);
  next.entries_ = static_cast<int64_t>(next.post_slot_.size());
  *this = std::move(next);
}

// Runs of (key, slot, tf), each in slot order and later runs of later
// slots, into the sorted keys and their CSR postings: spread over ranges of
// keys by their top bits, each range sorted by key on its own.
void KeywordIndex::group(std::vector<std::vector<Entry>>& runs, unsigned threads) {
  const size_t nruns = runs.size();
  std::vector<size_t> start(nruns * kBuckets + 1, 0);  // [bucket][run]
  run_tasks(threads, nruns, [&](size_t r) {
    for (const Entry& e : runs[r]) ++start[(e.key >> (64 - kBucketBits)) * nruns + r + 1];
  });
  for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  const size_t total = start.back();
  // Left uninitialised (every entry is written below): no serial pass over it.
  std::unique_ptr<Entry[]> all(new Entry[total]);
  run_tasks(threads, nruns, [&](size_t r) {
    std::vector<size_t> at(kBuckets);
    for (size_t b = 0; b < kBuckets; ++b) at[b] = start[b * nruns + r];
    for (const Entry& e : runs[r]) all[at[e.key >> (64 - kBucketBits)]++] = e;
    std::vector<Entry>().swap(runs[r]);
  });
  // Each range ordered by key as a counting sort over its distinct keys,
  // written straight into the CSR arrays; a range's entries come in slot
  // order, and so stay within each key.
  std::vector<RangeKeys> ranges(kBuckets);
  run_tasks(threads, kBuckets, [&](size_t b) {
    distinct_keys(all.get() + start[b * nruns], all.get() + start[(b + 1) * nruns], ranges[b]);
  });
  std::vector<size_t> bucket_keys(kBuckets + 1, 0);
  for (size_t b = 0; b < kBuckets; ++b) bucket_keys[b + 1] = bucket_keys[b] + ranges[b].keys.size();
  keys_.resize(bucket_keys.back());
  ptr_.resize(bucket_keys.back() + 1);
  ptr_.back() = static_cast<int64_t>(total);
  post_slot_.resize(total);
  post_tf_.resize(total);
  run_tasks(threads, kBuckets, [&](size_t b) {
    RangeKeys& range = ranges[b];
    const size_t base = start[b * nruns], n = start[(b + 1) * nruns] - base;
    for (size_t r = 0; r < range.keys.size(); ++r) {
      keys_[bucket_keys[b] + r] = range.keys[r];
      ptr_[bucket_keys[b] + r] = static_cast<int64_t>(base) + range.at[range.order[r]];
    }
    for (size_t i = 0; i < n; ++i) {
      const Entry& e = all[base + i];
      const size_t at = base + static_cast<size_t>(range.at[range.id_of[i]]++);
      post_slot_[at] = e.slot;
      post_tf_[at] = e.tf;
    }
    range = RangeKeys();
  });
}

void KeywordIndex::add(int64_t id, const TextInput& text, const MergePolicy& policy) {
  if (slot_of(id) >= 0) {
    throw std::invalid_argument("doc id " + std::to_string(id) + " is indexed already");
  }
  check_input(text);
  if (ids_.size() >= static_cast<size_t>(INT32_MAX)) throw std::length_error("too many texts");
  std::vector<uint64_t> keys;
  const size_t length = thread_scanner().append_keys(text, keys);
  std::vector<Entry> entries;
  const int32_t slot = static_cast<int32_t>(ids_.size());
  count_terms(keys, entries, slot);
  for (const Entry& e : entries) {
    Delta& d = delta_[e.key];
    d.slots.push_back(slot);
    d.tfs.push_back(e.tf);
  }
  ids_.push_back(id);
  lengths_.push_back(static_cast<int32_t>(length));
  nterms_.push_back(static_cast<int32_t>(entries.size()));
  alive_.push_back(1);
  added_[id] = slot;
  ++live_;
  total_length_ += static_cast<int64_t>(length);
  entries_ += static_cast<int64_t>(entries.size());
  const int64_t additions = static_cast<int64_t>(ids_.size() - base_slots_);
  if (additions >= std::max(policy.min_additions, live_ / std::max<int64_t>(1, policy.addition_share))) {
    merge();
  }
}

bool KeywordIndex::remove(int64_t id, const MergePolicy& policy) {
  const int32_t slot = slot_of(id);
  if (slot < 0) return false;
  added_.erase(id);
  --live_;
  alive_[slot] = 0;
  total_length_ -= lengths_[slot];
  dead_entries_ += nterms_[slot];
  if (dead_entries_ * policy.dead_share > entries_) merge();
  return true;
}

void KeywordIndex::merge() {
  const size_t n = ids_.size();
  std::vector<int32_t> renumber(n, -1);
  int32_t m = 0;
  for (size_t s = 0; s < n; ++s) {
    if (alive_[s]) renumber[s] = m++;
  }
  std::vector<uint64_t> delta_keys;
  delta_keys.reserve(delta_.size());
  for (const auto& [key, _] : delta_) delta_keys.push_back(key);
  std::sort(delta_keys.begin(), delta_keys.end());

  std::vector<uint64_t> keys;
  std::vector<int64_t> ptr{0};
  std::vector<int32_t> slots;
  std::vector<uint16_t> tfs;
  const size_t expected = static_cast<size_t>(std::max<int64_t>(0, entries_ - dead_entries_));
  slots.reserve(expected);
  tfs.reserve(expected);
  auto take = [&](int32_t slot, uint16_t tf) {
    if (renumber[slot] >= 0) {
      slots.push_back(renumber[slot]);
      tfs.push_back(tf);
    }
  };
  size_t i = 0, j = 0;
  while (i < keys_.size() || j < delta_keys.size()) {
    const bool from_base = j == delta_keys.size() || (i < keys_.size() && keys_[i] <= delta_keys[j]);
    const uint64_t key = from_base ? keys_[i] : delta_keys[j];
    const size_t before = slots.size();
    if (from_base) {
      for (int64_t p = ptr_[i]; p < ptr_[i + 1]; ++p) take(post_slot_[p], post_tf_[p]);
      ++i;
    }
    if (j < delta_keys.size() && delta_keys[j] == key) {
      const Delta& d = delta_.at(key);
      for (size_t p = 0; p < d.slots.size(); ++p) take(d.slots[p], d.tfs[p]);
      ++j;
    }
    if (slots.size() != before) {
      keys.push_back(key);
      ptr.push_back(static_cast<int64_t>(slots.size()));
    }
  }
  std::vector<int64_t> ids(m);
  std::vector<int32_t> lengths(m), nterms(m);
  for (size_t s = 0; s < n; ++s) {
    if (renumber[s] >= 0) {
      ids[renumber[s]] = ids_[s];
      lengths[renumber[s]] = lengths_[s];
      nterms[renumber[s]] = nterms_[s];
    }
  }
  ids_ = std::move(ids);
  lengths_ = std::move(lengths);
  nterms_ = std::move(nterms);
  alive_.assign(m, 1);
  base_slots_ = static_cast<size_t>(m);
  keys_ = std::move(keys);
  ptr_ = std::move(ptr);
  post_slot_ = std::move(slots);
  post_tf_ = std::move(tfs);
  entries_ = static_cast<int64_t>(post_slot_.size());
  dead_entries_ = 0;
  delta_.clear();
  sort_ids();
}


namespace {

// One query term's postings: the merged run and the additions since.
struct TermPostings {
  const int32_t* base_slots = nullptr;
  const uint16_t* base_tfs = nullptr;
  size_t base_n = 0;
  const int32_t* delta_slots = nullptr;
  const uint16_t* delta_tfs = nullptr;
  size_t delta_n = 0;
  int64_t df = 0;
  uint64_t key = 0;
  double idf = 0;
  double upper = 0;  // no weight of the term reaches this

  // The term frequency of slot (0 when absent); both runs are by slot.
  uint16_t tf_of(int32_t slot) const {
    const int32_t* end = base_slots + base_n;
    const int32_t* at = std::lower_bound(base_slots, end, slot);
    if (at != end && *at == slot) return base_tfs[at - base_slots];
    end = delta_slots + delta_n;
    at = std::lower_bound(delta_slots, end, slot);
    if (at != end && *at == slot) return delta_tfs[at - delta_slots];
    return 0;
  }
};

}  // namespace

// Terms are scored rarest first (by df, then key: an order of the texts'
// content, not of their slots, so sums are the same in any state). Once
// the terms left could add less than the k-th best partial score, no text
// without one of the terms seen can enter the k best: the terms left are
// added to the texts that still may, and to no other.
std::vector<KeywordIndex::Hit> KeywordIndex::search(const TextInput& query, size_t k,
                                                    const int64_t* allowed, size_t allowed_size,
                                                    bool filtered) const {
  check_input(query);
  std::vector<Hit> out;
  if (k == 0 || live_ == 0) return out;
  std::vector<int64_t> sorted_allowed;
  if (filtered && !std::is_sorted(allowed, allowed + allowed_size)) {
    sorted_allowed.assign(allowed, allowed + allowed_size);
    std::sort(sorted_allowed.begin(), sorted_allowed.end());
    allowed = sorted_allowed.data();
  }
  thread_local std::vector<uint64_t> qkeys;
  qkeys.clear();
  thread_scanner().append_keys(query, qkeys);
  std::sort(qkeys.begin(), qkeys.end());
  qkeys.erase(std::unique(qkeys.begin(), qkeys.end()), qkeys.end());

  const double avgdl = static_cast<double>(total_length_) / static_cast<double>(live_);
  const double live = static_cast<double>(live_);
  std::vector<TermPostings> terms;
  terms.reserve(qkeys.size());
  for (uint64_t key : qkeys) {
    TermPostings t;
    t.key = key;
    auto at = std::lower_bound(keys_.begin(), keys_.end(), key);
    if (at != keys_.end() && *at == key) {
      const size_t i = static_cast<size_t>(at - keys_.begin());
      t.base_slots = post_slot_.data() + ptr_[i];
      t.base_tfs = post_tf_.data() + ptr_[i];
      t.base_n = static_cast<size_t>(ptr_[i + 1] - ptr_[i]);
    }
    if (!delta_.empty()) {
      if (auto it = delta_.find(key); it != delta_.end()) {
        t.delta_slots = it->second.slots.data();
        t.delta_tfs = it->second.tfs.data();
        t.delta_n = it->second.slots.size();
      }
    }
    for (size_t p = 0; p < t.base_n; ++p) t.df += alive_[t.base_slots[p]];
    for (size_t p = 0; p < t.delta_n; ++p) t.df += alive_[t.delta_slots[p]];
    if (t.df == 0) continue;
    t.idf = std::log(1.0 + (live - t.df + 0.5) / (t.df + 0.5));
    t.upper = t.idf * (k1_ + 1.0) * (1.0 + 1e-9);
    terms.push_back(t);
  }
  std::sort(terms.begin(), terms.end(), [](const TermPostings& x, const TermPostings& y) {
    return x.df < y.df || (x.df == y.df && x.key < y.key);
  });
  double left = 0;  // what the terms not yet added could add at most
  for (const auto& t : terms) left += t.upper;

  // Partial scores of the slots touched, zero elsewhere (every weight is > 0).
  thread_local std::vector<double> score;
  thread_local std::vector<int32_t> touched;
  thread_local std::vector<double> partials;
  if (score.size() < ids_.size()) score.resize(ids_.size(), 0.0);
  touched.clear();
  size_t next = 0;
  double threshold = 0, best = 0;
  bool pruned = false;
  for (; next < terms.size(); ++next) {
    const TermPostings& t = terms[next];
    auto add = [&](const int32_t* slots, const uint16_t* tfs, size_t n) {
      for (size_t p = 0; p < n; ++p) {
        const int32_t s = slots[p];
        if (!alive_[s]) continue;
        if (score[s] == 0.0) touched.push_back(s);
        score[s] += term_weight(tfs[p], lengths_[s], t.idf, avgdl);
        best = std::max(best, score[s]);
      }
    };
    add(t.base_slots, t.base_tfs, t.base_n);
    add(t.delta_slots, t.delta_tfs, t.delta_n);
    left -= t.upper;
    // The k-th best partial score, looked for only while it may stop the loop.
    if (!filtered && next + 1 < terms.size() && touched.size() >= k && left < best) {
      partials.resize(touched.size());
      for (size_t i = 0; i < touched.size(); ++i) partials[i] = score[touched[i]];
      std::nth_element(partials.begin(), partials.begin() + (k - 1), partials.end(),
                       std::greater<double>());
      threshold = partials[k - 1];
      if (left < threshold) {
        pruned = true;
        ++next;
        break;
      }
    }
  }
  if (pruned) {
    // Only texts that may still reach the threshold; the others' scores cleared.
    size_t kept = 0;
    for (int32_t s : touched) {
      if (score[s] + left >= threshold) {
        touched[kept++] = s;
      } else {
        score[s] = 0.0;
      }
    }
    touched.resize(kept);
    for (; next < terms.size(); ++next) {
      const TermPostings& t = terms[next];
      for (int32_t s : touched) {
        if (const uint16_t tf = t.tf_of(s)) score[s] += term_weight(tf, lengths_[s], t.idf, avgdl);
      }
    }
  }
  // The k best by a heap whose top is the worst kept.
  auto better = [](const Hit& x, const Hit& y) {
    return x.second > y.second || (x.second == y.second && x.first < y.first);
  };
  const size_t keep = std::min(k, touched.size());
  out.reserve(keep);
  for (int32_t s : touched) {
    const Hit hit{ids_[s], score[s]};
    score[s] = 0.0;
    if (out.size() == keep && !better(hit, out.front())) continue;
    if (filtered && !std::binary_search(allowed, allowed + allowed_size, hit.first)) continue;
    if (out.size() < keep) {
      out.push_back(hit);
      std::push_heap(out.begin(), out.end(), better);
    } else {
      std::pop_heap(out.begin(), out.end(), better);
      out.back() = hit;
      std::push_heap(out.begin(), out.end(), better);
    }
  }
  std::sort(out.begin(), out.end(), better);
  return out;
}

size_t KeywordIndex::nbytes() const {
  size_t total = ids_.size() * (8 + 4 + 4 + 1) + by_id_.size() * sizeof(by_id_[0]) +
                 keys_.size() * 8 + ptr_.size() * 8 + post_slot_.size() * (4 + 2);
  total += added_.size() * 32;  // a node of the table with its bucket
  for (const auto& [key, d] : delta_) total += 96 + d.slots.capacity() * 4 + d.tfs.capacity() * 2;
  return total;
}

}  // namespace quarnel::text
