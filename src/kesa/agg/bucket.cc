#include "kesa/agg/bucket.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <tbb/parallel_for.h>

#include "kesa/agg/id_table.h"
#include "kesa/agg/partial_codec.h"
#include "kesa/core/codec.h"
#include "kesa/core/date.h"
#include "kesa/core/worker_pool.h"
#include "kesa/query/create_weight.h"

namespace kesa {

namespace {

constexpr uint32_t kNoBucket = 0xFFFFFFFF;

// a / b rounded toward negative infinity.
inline int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Keys are kept as the bits of a double (-0 read as 0): numbers, ordinals and positions alike.
uint64_t key_bits(double key) { return std::bit_cast<uint64_t>(key + 0.0); }
double bits_key(uint64_t bits) { return std::bit_cast<double>(bits); }

// The most counters a window of directly indexed buckets may take in a segment.
size_t window_limit(uint32_t doc_count) { return std::max<size_t>(4096, doc_count); }

// Compact bucket numbers for (enclosing bucket, key) pairs, in order of first use. A single
// collector may also give a window of integral keys lo .. lo + size - 1, looked up in an array
// after their first use instead of hashed.
class BucketIds {
 public:
  void set_window(double lo, size_t size) {
    window_lo_ = lo;
    window_size_ = size;
  }
  uint32_t id(uint32_t parent, double key) {
    if (window_size_ > 0) {
      const double offset = key - window_lo_;
      if (offset >= 0 && offset < static_cast<double>(window_size_)) {
        if (window_.empty()) window_.assign(window_size_, kNoBucket);
        uint32_t& slot = window_[static_cast<size_t>(offset)];
        if (slot == kNoBucket) slot = table_.find_or_insert(IdKey{parent, key_bits(key)});
        return slot;
      }
    }
    return table_.find_or_insert(IdKey{parent, key_bits(key)});
  }
  std::vector<IdKey> take_keys() { return table_.take_keys(); }

 private:
  IdTable table_;
  double window_lo_ = 0;
  size_t window_size_ = 0;
  std::vector<uint32_t> window_;
};

struct KeyedEntry {
  uint32_t parent;
  uint32_t id;
  double key;
};

// The entries by enclosing bucket, then key.
std::vector<KeyedEntry> sorted_entries(const std::vector<IdKey>& keys) {
  std::vector<KeyedEntry> entries(keys.size());
  for (uint32_t id = 0; id < keys.size(); ++id) {
    entries[id] = KeyedEntry{static_cast<uint32_t>(keys[id].high), id, bits_key(keys[id].low)};
  }
  std::sort(entries.begin(), entries.end(), [](const KeyedEntry& a, const KeyedEntry& b) {
    return a.parent != b.parent ? a.parent < b.parent : a.key < b.key;
  });
  return entries;
}

// The partial of the kinds that key their buckets: terms, histograms, ranges, filters.
struct KeyedPartial final : AggPartial {
  std::vector<KeyedEntry> entries;  // by enclosing bucket, then key
  std::vector<uint32_t> counts;     // by bucket number
  PartialList subs;
  // Terms over keywords: the dictionary, and for a single collector the counts (and bucket
  // numbers, with sub-aggregations) by ordinal.
  std::shared_ptr<const Column> column;
  std::vector<uint32_t> ordinal_counts;
  std::vector<uint32_t> ordinal_ids;
  PartialBytes bytes;  // a decoded partial: the blob its dictionary points into

  std::span<const KeyedEntry> of(uint32_t parent) const {
    const auto [first, last] = std::equal_range(
        entries.begin(), entries.end(), KeyedEntry{parent, 0, 0},
        [](const KeyedEntry& a, const KeyedEntry& b) { return a.parent < b.parent; });
    return {first, last};
  }
  // The entry of `key` in bucket `parent`'s entries, or null.
  const KeyedEntry* find(uint32_t parent, double key) const {
    const std::span<const KeyedEntry> mine = of(parent);
    const auto it = std::lower_bound(mine.begin(), mine.end(), key,
                                     [](const KeyedEntry& e, double k) { return e.key < k; });
    return it != mine.end() && it->key == key ? &*it : nullptr;
  }
};


// The byte form of a keyed partial: a keyword flag, for keywords the terms the partial uses (in
// ordinal order, renumbered densely), the entries (enclosing bucket, bucket number, key), the
// counts by bucket number and the sub-aggregations' partials. A keyword partial counted by
// ordinal is written as entries of enclosing bucket 0.
Result<void> encode_keyed(const AggPartial& any, const SubAggregators& sub, Bytes& out) {
  const auto& partial = static_cast<const KeyedPartial&>(any);
  std::vector<KeyedEntry> entries = partial.entries;
  std::vector<uint32_t> counts = partial.counts;
  if (!partial.ordinal_counts.empty()) {
    const size_t n = partial.ordinal_counts.size() - 1;  // the last counter is none
    for (uint32_t o = 0; o < n; ++o) {
      if (partial.ordinal_counts[o] == 0) continue;
      const uint32_t id = partial.ordinal_ids.empty() ? static_cast<uint32_t>(entries.size())
                                                      : partial.ordinal_ids[o];
      if (id >= counts.size()) counts.resize(size_t{id} + 1, 0);
      counts[id] = partial.ordinal_counts[o];
      entries.push_back(KeyedEntry{0, id, static_cast<double>(o)});
    }
  }
  const bool keywords = partial.column != nullptr;
  out.push_back(keywords ? 1 : 0);
  if (keywords) {
    std::vector<uint32_t> used;
    for (const KeyedEntry& e : entries) used.push_back(static_cast<uint32_t>(e.key));
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    append_varint(out, used.size());
    for (uint32_t o : used) {
      if (o >= partial.column->dictionary_size()) {
        return Error::invalid_query("terms partial names an ordinal past its dictionary");
      }
      append_string(out, partial.column->dictionary_term(o));
    }
    for (KeyedEntry& e : entries) {
      e.key = static_cast<double>(
          std::lower_bound(used.begin(), used.end(), static_cast<uint32_t>(e.key)) - used.begin());
    }
    std::sort(entries.begin(), entries.end(), [](const KeyedEntry& a, const KeyedEntry& b) {
      return a.parent != b.parent ? a.parent < b.parent : a.key < b.key;
    });
  }
  append_varint(out, entries.size());
  for (const KeyedEntry& e : entries) {
    append_varint(out, e.parent);
    append_varint(out, e.id);
    append_f64(out, e.key);
  }
  append_u32s(out, counts);
  return sub.encode(partial.subs, out);
}

Result<std::unique_ptr<AggPartial>> decode_keyed(ByteReader& in, const SubAggregators& sub,
                                                 const PartialBytes& bytes) {
  auto partial = std::make_unique<KeyedPartial>();
  KESA_ASSIGN_OR_RETURN(const uint8_t keywords, in.u8());
  if (keywords > 1) return malformed_partial("invalid keyword flag");
  size_t dictionary_size = 0;
  if (keywords == 1) {
    KESA_ASSIGN_OR_RETURN(const uint64_t n, read_count(in, 1));
    std::vector<std::string_view> terms;
    terms.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      KESA_ASSIGN_OR_RETURN(const std::string_view term, read_string(in));
      if (!terms.empty() && !(terms.back() < term)) {
        return malformed_partial("terms out of order");
      }
      terms.push_back(term);
    }
    dictionary_size = terms.size();
    partial->column = std::make_shared<const Column>(Column::of_dictionary(std::move(terms)));
    partial->bytes = bytes;
  }
  KESA_ASSIGN_OR_RETURN(const uint64_t n, read_count(in, 10));
  partial->entries.resize(n);
  for (KeyedEntry& e : partial->entries) {
    KESA_ASSIGN_OR_RETURN(const uint64_t parent, in.varint());
    KESA_ASSIGN_OR_RETURN(const uint64_t id, in.varint());
    KESA_ASSIGN_OR_RETURN(e.key, in.f64());
    if (parent >= kNoBucket || id >= kNoBucket) return malformed_partial("bucket out of range");
    e.parent = static_cast<uint32_t>(parent);
    e.id = static_cast<uint32_t>(id);
    if (keywords == 1 && !(e.key >= 0 && e.key < static_cast<double>(dictionary_size) &&
                           e.key == std::floor(e.key))) {
      return malformed_partial("term ordinal out of range");
    }
  }
  KESA_ASSIGN_OR_RETURN(partial->counts, read_u32s<uint32_t>(in));
  for (size_t i = 0; i < partial->entries.size(); ++i) {
    const KeyedEntry& e = partial->entries[i];
    if (e.id >= partial->counts.size()) return malformed_partial("bucket without a count");
    if (i > 0) {
      const KeyedEntry& before = partial->entries[i - 1];
      if (before.parent > e.parent || (before.parent == e.parent && !(before.key < e.key))) {
        return malformed_partial("buckets out of order");
      }
    }
  }
  KESA_ASSIGN_OR_RETURN(partial->subs, sub.decode(in, bytes));
  return std::unique_ptr<AggPartial>(std::move(partial));
}

// The collectors of the kinds that key their buckets: a bucket number per (enclosing bucket,
// key), a count per bucket number, and the sub-aggregations fed with those numbers.
class KeyedCollector : public BucketedCollector {
 public:
  explicit KeyedCollector(SubCollectors subs) : subs_(std::move(subs)) {}

  std::unique_ptr<AggPartial> harvest() override { return harvest_keyed(); }
  Result<void> status() const override { return subs_.status(); }

 protected:
  // Counts `doc` in the bucket of (parent, key) and passes it to the sub-aggregations.
  void add(uint32_t doc, uint32_t parent, double key, SubBatch& batch) {
    const uint32_t id = ids_.id(parent, key);
    ++state_at(counts_, id);
    if (!subs_.empty()) batch.add(doc, id);
  }
  // Counts `count` documents in the bucket of (parent, key) at once.
  void add_count(uint32_t parent, double key, uint32_t count) {
    state_at(counts_, ids_.id(parent, key)) += count;
  }
  std::unique_ptr<KeyedPartial> harvest_keyed() {
    auto partial = std::make_unique<KeyedPartial>();
    partial->entries = sorted_entries(ids_.take_keys());
    partial->counts = std::move(counts_);
    partial->subs = subs_.harvest();
    return partial;
  }

  SubCollectors subs_;
  BucketIds ids_;

 private:
  std::vector<uint32_t> counts_;
};

// A keyed collector over a numeric column: each value goes to Derived::take(doc, enclosing
// bucket, value, batch).
template <typename Derived>
class NumberKeyedCollector : public KeyedCollector {
 public:
  NumberKeyedCollector(std::shared_ptr<const Column> column, SubCollectors subs)
      : KeyedCollector(std::move(subs)), column_(std::move(column)) {
    if (column_ && !is_numeric_column(*column_)) column_.reset();
  }

  void collect(const uint32_t* docs, const uint32_t* buckets, size_t n) override {
    if (!column_) return;
    SubBatch batch(subs_);
    for_each_value<double>(*column_, docs, n, [&](size_t i, double v) {
      derived().take(docs[i], buckets[i], v, batch);
    });
  }

  void collect_range(uint32_t bucket, uint32_t first, uint32_t end) override {
    if (!column_) return;
    SubBatch batch(subs_);
    for_each_value_in<double>(*column_, first, end, [&](uint32_t doc, double v) {
      derived().take(doc, bucket, v, batch);
    });
  }

 protected:
  Derived& derived() { return static_cast<Derived&>(*this); }

  std::shared_ptr<const Column> column_;
};

// A keyed collector over the column of `field`, with sub-collectors numbered by its buckets:
// Collector(column, args..., subs).
template <typename Collector, typename... Args>
Result<std::unique_ptr<BucketedCollector>> keyed_collector(const SegmentReader& segment,
                                                           const std::string& field,
                                                           const SubAggregators& sub,
                                                           Args&&... args) {
  KESA_ASSIGN_OR_RETURN(std::shared_ptr<const Column> column, field_column(segment, field));
  KESA_ASSIGN_OR_RETURN(SubCollectors subs, sub.collectors(segment, false));
  return std::unique_ptr<BucketedCollector>(
      std::make_unique<Collector>(std::move(column), std::forward<Args>(args)..., std::move(subs)));
}

// One key of the merge: its total over the parts and where its parts lie in the gathered list.
struct Gathered {
  double key;
  uint32_t count;
  uint32_t part;
  uint32_t id;
};

// Every entry of the given parts, ordered by key (then part), for grouping equal keys.
std::vector<Gathered> gather(std::span<const PartialBucket> parts) {
  std::vector<Gathered> all;
  for (uint32_t p = 0; p < parts.size(); ++p) {
    const auto& partial = *static_cast<const KeyedPartial*>(parts[p].partial);
    for (const KeyedEntry& e : partial.of(parts[p].bucket)) {
      all.push_back(Gathered{e.key, partial.counts[e.id], p, e.id});
    }
  }
  std::sort(all.begin(), all.end(), [](const Gathered& a, const Gathered& b) {
    return a.key != b.key ? a.key < b.key : a.part < b.part;
  });
  return all;
}

std::vector<SubBucket> sub_parts(std::span<const PartialBucket> parts,
                                 std::span<const Gathered> group) {
  std::vector<SubBucket> subs;
  subs.reserve(group.size());
  for (const Gathered& g : group) {
    subs.push_back(
        SubBucket{&static_cast<const KeyedPartial*>(parts[g.part].partial)->subs, g.id});
  }
  return subs;
}

// Calls visit(key, total, group) for every distinct key of the gathered entries, ascending.
template <typename Visit>
void for_each_group(const std::vector<Gathered>& all, Visit&& visit) {
  for (size_t begin = 0; begin < all.size();) {
    size_t end = begin;
    uint64_t total = 0;
    while (end < all.size() && all[end].key == all[begin].key) total += all[end++].count;
    visit(all[begin].key, total, std::span<const Gathered>(all.data() + begin, end - begin));
    begin = end;
  }
}

// ---------------------------------------------------------------------------------------------
// Terms

class TermsCollector final : public KeyedCollector {
 public:
  TermsCollector(std::shared_ptr<const Column> column, bool single, SubCollectors subs)
      : KeyedCollector(std::move(subs)), column_(std::move(column)), single_(single) {
    if (!column_) return;
    keywords_ = column_->encoding() == ColumnEncoding::kStrings;
    if (!keywords_ && !is_numeric_column(*column_)) {
      column_.reset();
      return;
    }
    // Integers within a window as wide as the segment are counted through an array.
    if (single_ && is_integer_column(*column_) && column_->min() <= column_->max()) {
      const double width = column_->max() - column_->min() + 1;
      if (width <= static_cast<double>(window_limit(column_->value_count()))) {
        ids_.set_window(column_->min(), static_cast<size_t>(width));
      }
    }
  }

  void collect(const uint32_t* docs, const uint32_t* buckets, size_t n) override {
    if (!column_) return;
    SubBatch batch(subs_);
    if (keywords_) {
      prepare_ordinals();
      for_each_value<uint32_t>(*column_, docs, n, [&](size_t i, uint32_t o) {
        take_ordinal(docs[i], buckets[i], o, batch);
      });
      return;
    }
    for_each_value<double>(*column_, docs, n,
                           [&](size_t i, double v) { take_number(docs[i], buckets[i], v, batch); });
  }

  void collect_range(uint32_t bucket, uint32_t first, uint32_t end) override {
    if (!column_) return;
    SubBatch batch(subs_);
    if (keywords_) {
      prepare_ordinals();
      for_each_value_in<uint32_t>(*column_, first, end, [&](uint32_t doc, uint32_t o) {
        take_ordinal(doc, bucket, o, batch);
      });
      return;
    }
    for_each_value_in<double>(*column_, first, end,
                              [&](uint32_t doc, double v) { take_number(doc, bucket, v, batch); });
  }

  std::unique_ptr<AggPartial> harvest() override {
    std::unique_ptr<KeyedPartial> partial = harvest_keyed();
    if (keywords_) partial->column = std::move(column_);
    partial->ordinal_counts = std::move(ordinal_counts_);
    partial->ordinal_ids = std::move(ordinal_ids_);
    return partial;
  }

 private:
  // A single collector counts by ordinal: one counter per dictionary entry (and one more, left
  // at 0, past them), and with sub-aggregations a bucket number per entry, given on first use.
  void prepare_ordinals() {
    if (!single_ || !ordinal_counts_.empty()) return;
    ordinal_counts_.assign(size_t{column_->dictionary_size()} + 1, 0);
    if (!subs_.empty()) ordinal_ids_.assign(column_->dictionary_size(), kNoBucket);
  }

  void take_ordinal(uint32_t doc, uint32_t bucket, uint32_t ordinal, SubBatch& batch) {
    if (!single_) return add(doc, bucket, ordinal, batch);
    ++ordinal_counts_[ordinal];
    if (subs_.empty()) return;
    uint32_t& id = ordinal_ids_[ordinal];
    if (id == kNoBucket) id = next_ordinal_id_++;
    batch.add(doc, id);
  }

  void take_number(uint32_t doc, uint32_t bucket, double value, SubBatch& batch) {
    if (!std::isnan(value)) add(doc, bucket, value, batch);
  }

  std::shared_ptr<const Column> column_;
  bool single_;
  bool keywords_ = false;
  std::vector<uint32_t> ordinal_counts_;
  std::vector<uint32_t> ordinal_ids_;
  uint32_t next_ordinal_id_ = 0;
};

// A keyword's first 16 bytes as two big-endian words (zero-padded), so that most comparisons of
// short keys are two integer comparisons.
struct KeyPrefix {
  uint64_t high = 0;
  uint64_t low = 0;

  explicit KeyPrefix(std::string_view key) {
    uint8_t bytes[16] = {};
    if (!key.empty()) std::memcpy(bytes, key.data(), std::min<size_t>(16, key.size()));
    high = __builtin_bswap64(load_le<uint64_t>(bytes));
    low = __builtin_bswap64(load_le<uint64_t>(bytes + 8));
  }
};

// Byte order of two keys with their prefixes.
inline bool key_less(std::string_view a, const KeyPrefix& pa, std::string_view b,
                     const KeyPrefix& pb) {
  if (pa.high != pb.high) return pa.high < pb.high;
  if (pa.low != pb.low) return pa.low < pb.low;
  if (a.size() <= 16 || b.size() <= 16) return a.size() < b.size();
  return a.substr(16) < b.substr(16);
}

// The first ordinal of the column's sorted dictionary whose term is not below `key`.
uint32_t lower_ordinal(const Column& column, std::string_view key) {
  uint32_t low = 0;
  uint32_t high = column.dictionary_size();
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    if (column.dictionary_term(mid) < key) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

// Walks one part's keyword buckets in key (= ordinal) order, over the ordinals
// [first_ordinal, end_ordinal) only.
class KeywordCursor {
 public:
  KeywordCursor(const KeyedPartial& partial, uint32_t bucket, uint32_t first_ordinal = 0,
                uint32_t end_ordinal = kNoBucket)
      : partial_(&partial) {
    if (!partial.ordinal_counts.empty()) {
      by_ordinal_ = true;
      end_ = bucket == 0 ? partial.ordinal_counts.size() - 1 : 0;  // the last counter is none
      end_ = std::min<size_t>(end_, end_ordinal);
      pos_ = first_ordinal;
    } else {
      entries_ = partial.of(bucket);
      const auto at = [&](uint32_t ordinal) {
        return static_cast<size_t>(
            std::lower_bound(entries_.begin(), entries_.end(), double(ordinal),
                             [](const KeyedEntry& e, double k) { return e.key < k; }) -
            entries_.begin());
      };
      pos_ = first_ordinal == 0 ? 0 : at(first_ordinal);
      end_ = end_ordinal == kNoBucket ? entries_.size() : at(end_ordinal);
    }
    skip_empty();
  }
  bool valid() const { return pos_ < end_; }
  uint32_t ordinal() const {
    return by_ordinal_ ? static_cast<uint32_t>(pos_) : static_cast<uint32_t>(entries_[pos_].key);
  }
  std::string_view key() const { return key_; }
  const KeyPrefix& prefix() const { return prefix_; }
  uint32_t count() const {
    return by_ordinal_ ? partial_->ordinal_counts[pos_] : partial_->counts[entries_[pos_].id];
  }
  void next() {
    ++pos_;
    skip_empty();
  }
  bool operator<(const KeywordCursor& other) const {
    return key_less(key_, prefix_, other.key_, other.prefix_);
  }
  // The sub-aggregation bucket of `key` in this part, if the part has the key.
  std::optional<uint32_t> find(std::string_view key) const {
    const Column& column = *partial_->column;
    const uint32_t low = lower_ordinal(column, key);
    if (low == column.dictionary_size() || column.dictionary_term(low) != key) return {};
    if (by_ordinal_) {
      if (low >= end_ || partial_->ordinal_counts[low] == 0) return {};
      return partial_->ordinal_ids.empty() ? 0 : partial_->ordinal_ids[low];
    }
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), double(low),
                                     [](const KeyedEntry& e, double k) { return e.key < k; });
    if (it == entries_.end() || it->key != double(low)) return {};
    return it->id;
  }

 private:
  // Moves past empty counters and reads the key there.
  void skip_empty() {
    if (by_ordinal_) {
      while (pos_ < end_ && partial_->ordinal_counts[pos_] == 0) ++pos_;
    }
    if (pos_ < end_) {
      key_ = partial_->column->dictionary_term(ordinal());
      prefix_ = KeyPrefix(key_);
    }
  }

  const KeyedPartial* partial_;
  bool by_ordinal_ = false;
  std::span<const KeyedEntry> entries_;
  size_t pos_ = 0;
  size_t end_ = 0;
  std::string_view key_;
  KeyPrefix prefix_{std::string_view()};
};

// Offers every key of the cursors with its total over them, in key order. The keys are views
// into the parts' dictionaries, which live as long as the partials.
void merge_cursors(std::vector<KeywordCursor>& cursors, TopBuckets<std::string_view>& top) {
  if (cursors.size() <= 16) {
    // Few parts, which mostly hold the same keys: a scan for the smallest key compares less
    // than a heap that pops and pushes every part on every key.
    while (!cursors.empty()) {
      size_t smallest = 0;
      for (size_t c = 1; c < cursors.size(); ++c) {
        if (cursors[c] < cursors[smallest]) smallest = c;
      }
      const std::string_view key = cursors[smallest].key();
      const KeyPrefix prefix = cursors[smallest].prefix();
      uint64_t total = 0;
      for (size_t c = 0; c < cursors.size();) {
        if (key_less(key, prefix, cursors[c].key(), cursors[c].prefix())) {
          ++c;
          continue;
        }
        total += cursors[c].count();
        cursors[c].next();
        if (cursors[c].valid()) {
          ++c;
        } else {
          cursors[c] = cursors.back();
          cursors.pop_back();
        }
      }
      top.offer(key, total, 0);
    }
    return;
  }
  // A heap of cursors with the smallest key on top.
  const auto after = [&](size_t a, size_t b) { return cursors[b] < cursors[a]; };
  std::vector<size_t> heap(cursors.size());
  for (size_t i = 0; i < heap.size(); ++i) heap[i] = i;
  std::make_heap(heap.begin(), heap.end(), after);
  std::vector<size_t> advanced;
  while (!heap.empty()) {
    const KeywordCursor& smallest = cursors[heap.front()];
    const std::string_view key = smallest.key();
    const KeyPrefix prefix = smallest.prefix();
    uint64_t total = 0;
    advanced.clear();
    // The cursors on the same key: those the smallest is not below.
    while (!heap.empty() && !key_less(key, prefix, cursors[heap.front()].key(),
                                      cursors[heap.front()].prefix())) {
      std::pop_heap(heap.begin(), heap.end(), after);
      const size_t c = heap.back();
      heap.pop_back();
      total += cursors[c].count();
      advanced.push_back(c);
    }
    top.offer(key, total, 0);
    for (size_t c : advanced) {
      cursors[c].next();
      if (cursors[c].valid()) {
        heap.push_back(c);
        std::push_heap(heap.begin(), heap.end(), after);
      }
    }
  }
}

class TermsAggregator final : public BucketedAggregator {
 public:
  TermsAggregator(TermsAgg definition, SubAggregators sub)
      : definition_(std::move(definition)), sub_(std::move(sub)) {}

  Result<std::unique_ptr<BucketedCollector>> collector(const SegmentReader& segment,
                                                       bool single) const override {
    return keyed_collector<TermsCollector>(segment, definition_.field, sub_, single);
  }

    Result<void> encode(const AggPartial& partial, Bytes& out) const override {
    return encode_keyed(partial, sub_, out);
  }
  Result<std::unique_ptr<AggPartial>> decode(ByteReader& in,
                                             const PartialBytes& bytes) const override {
    return decode_keyed(in, sub_, bytes);
  }

  AggResult merge(std::span<const PartialBucket> parts) const override {
    const bool keywords = std::any_of(parts.begin(), parts.end(), [](const PartialBucket& p) {
      return static_cast<const KeyedPartial*>(p.partial)->column != nullptr;
    });
    return keywords ? merge_keywords(parts) : merge_numbers(parts);
  }

 private:
  // The parts' keyword buckets are merged in key order (each part's dictionary is sorted), so
  // equal keys meet without hashing and only the best `size` are kept. Many keys are split into
  // ranges at terms of the largest dictionary, merged on the worker pool; the best of every
  // range are the candidates of the final choice.
  AggResult merge_keywords(std::span<const PartialBucket> parts) const {
    std::vector<const PartialBucket*> keyword_parts;
    const Column* largest = nullptr;
    size_t keys = 0;
    for (const PartialBucket& part : parts) {
      const Column* column = static_cast<const KeyedPartial*>(part.partial)->column.get();
      if (column == nullptr) continue;
      keyword_parts.push_back(&part);
      keys += column->dictionary_size();
      if (largest == nullptr || column->dictionary_size() > largest->dictionary_size()) {
        largest = column;
      }
    }
    constexpr size_t kKeysPerRange = 1 << 16;
    size_t ranges = 1;
    if (keyword_parts.size() > 1 && keys >= 2 * kKeysPerRange) {
      ranges = std::min({keys / kKeysPerRange, 4 * worker_pool_size(),
                         size_t{largest->dictionary_size()}});
    }
    std::vector<std::string_view> pivots;  // range r is [pivots[r - 1], pivots[r])
    for (size_t r = 1; r < ranges; ++r) {
      pivots.push_back(largest->dictionary_term(
          static_cast<uint32_t>(largest->dictionary_size() * r / ranges)));
    }
    std::vector<std::vector<TopBuckets<std::string_view>::Candidate>> bests(ranges);
    const auto merge_range = [&](size_t r) {
      std::vector<KeywordCursor> cursors;
      cursors.reserve(keyword_parts.size());
      for (const PartialBucket* part : keyword_parts) {
        const auto& partial = *static_cast<const KeyedPartial*>(part->partial);
        const uint32_t first = r == 0 ? 0 : lower_ordinal(*partial.column, pivots[r - 1]);
        const uint32_t end =
            r + 1 == ranges ? kNoBucket : lower_ordinal(*partial.column, pivots[r]);
        cursors.emplace_back(partial, part->bucket, first, end);
        if (!cursors.back().valid()) cursors.pop_back();
      }
      TopBuckets<std::string_view> top(definition_.size);
      merge_cursors(cursors, top);
      bests[r] = top.take_sorted();
    };
    if (ranges == 1) {
      merge_range(0);
    } else {
      worker_pool().execute([&] {
        tbb::parallel_for(size_t{0}, ranges, [&](size_t r) { merge_range(r); });
      });
    }
    TopBuckets<std::string_view> top(definition_.size);
    for (const auto& best : bests) {
      for (const auto& candidate : best) top.offer(candidate.key, candidate.count, 0);
    }

    AggResult::Buckets result;
    for (const auto& candidate : top.take_sorted()) {
      AggBucket bucket{std::string(candidate.key), candidate.count, {}};
      if (!sub_.empty()) {
        std::vector<SubBucket> subs;
        for (const PartialBucket& part : parts) {
          const auto& partial = *static_cast<const KeyedPartial*>(part.partial);
          if (!partial.column) continue;
          if (auto id = KeywordCursor(partial, part.bucket).find(candidate.key)) {
            subs.push_back(SubBucket{&partial.subs, *id});
          }
        }
        bucket.sub = sub_.merge(subs);
      }
      result.buckets.push_back(std::move(bucket));
    }
    return AggResult{std::move(result)};
  }

  AggResult merge_numbers(std::span<const PartialBucket> parts) const {
    const std::vector<Gathered> all = gather(parts);
    TopBuckets<double> top(definition_.size);
    for_each_group(all, [&](double key, uint64_t total, std::span<const Gathered> group) {
      top.offer(key, total, static_cast<size_t>(group.data() - all.data()));
    });
    AggResult::Buckets result;
    for (const auto& candidate : top.take_sorted()) {
      AggBucket bucket{candidate.key, candidate.count, {}};
      if (!sub_.empty()) {
        size_t end = candidate.tag;
        while (end < all.size() && all[end].key == candidate.key) ++end;
        const std::span<const Gathered> group(all.data() + candidate.tag, end - candidate.tag);
        bucket.sub = sub_.merge(sub_parts(parts, group));
      }
      result.buckets.push_back(std::move(bucket));
    }
    return AggResult{std::move(result)};
  }

  TermsAgg definition_;
  SubAggregators sub_;
};

// ---------------------------------------------------------------------------------------------
// Histogram and date_histogram

// floor(x), by truncation where x fits 64-bit integers (no library call in the loop).
inline double floor_of(double x) {
  if (std::fabs(x) < 4.5e15) {
    const auto t = static_cast<double>(static_cast<int64_t>(x));
    return t > x ? t - 1 : t;
  }
  return std::floor(x);
}

constexpr double kNoNumber = std::numeric_limits<double>::quiet_NaN();

// calendar_bucket, with NaN for no bucket.
inline double calendar_number(double millis, CalendarUnit unit) {
  // Instants are whole milliseconds (truncated toward zero) within 64 bits.
  if (!(std::abs(millis) < 9.2e18)) return kNoNumber;
  const auto t = static_cast<int64_t>(millis);
  const int64_t days = floor_div(t, kMillisPerDay);
  switch (unit) {
    case CalendarUnit::kMinute:
      return static_cast<double>(floor_div(t, 60000));
    case CalendarUnit::kHour:
      return static_cast<double>(floor_div(t, 3600000));
    case CalendarUnit::kDay:
      return static_cast<double>(days);
    case CalendarUnit::kWeek:  // 1970-01-01 is a Thursday: weeks start 3 days earlier
      return static_cast<double>(floor_div(days + 3, 7));
    case CalendarUnit::kMonth:
    case CalendarUnit::kQuarter:
    case CalendarUnit::kYear: {
      const CivilDate date = civil_from_days(days);
      const int64_t months = date.year * 12 + static_cast<int64_t>(date.month) - 1;
      if (unit == CalendarUnit::kMonth) return static_cast<double>(months);
      if (unit == CalendarUnit::kQuarter) return static_cast<double>(floor_div(months, 3));
      return static_cast<double>(date.year);
    }
  }
  return kNoNumber;
}

// How a value becomes a bucket number (an integral double) and a number the bucket's key.
struct HistogramRule {
  std::optional<CalendarUnit> unit;  // else fixed width
  double interval = 1;

  // NaN when the value has no bucket (NaN, or beyond the doubles or 64-bit milliseconds):
  // a plain double rather than an optional keeps the per-value loop in registers.
  double bucket(double value) const {
    if (unit) return calendar_number(value, *unit);
    const double k = floor_of(value / interval);
    return std::isfinite(k) ? k : kNoNumber;
  }
  double key(double bucket) const {
    return unit ? calendar_key(bucket, *unit) : bucket * interval + 0.0;
  }
};

class HistogramCollector final : public NumberKeyedCollector<HistogramCollector> {
 public:
  HistogramCollector(std::shared_ptr<const Column> column, HistogramRule rule, bool single,
                     SubCollectors subs)
      : NumberKeyedCollector(std::move(column), std::move(subs)), rule_(rule) {
    if (!column_ || !single) return;
    // The stored extremes bound the bucket numbers: a window of them as wide as the segment is
    // counted in an array (or, with sub-aggregations, numbered through one). Values outside
    // it (the extremes are not trusted) go to the table.
    const double low = rule_.bucket(column_->min());
    const double high = rule_.bucket(column_->max());
    if (low <= high && high - low < static_cast<double>(window_limit(column_->value_count()))) {
      const auto size = static_cast<size_t>(high - low) + 1;
      if (subs_.empty()) {
        window_low_ = low;
        window_size_ = size;
      } else {
        ids_.set_window(low, size);
      }
    }
    // Months, quarters and years: the bucket of each day of the column's span, so that a
    // value costs a division by the day's length and a lookup.
    if (rule_.unit >= CalendarUnit::kMonth && std::isfinite(column_->min()) &&
        std::isfinite(column_->max()) && std::fabs(column_->min()) < 9.2e18 &&
        std::fabs(column_->max()) < 9.2e18) {
      first_day_ = floor_div(static_cast<int64_t>(column_->min()), kMillisPerDay);
      const int64_t last_day = floor_div(static_cast<int64_t>(column_->max()), kMillisPerDay);
      if (last_day >= first_day_ && last_day - first_day_ < (int64_t{1} << 17)) {
        day_buckets_.resize(static_cast<size_t>(last_day - first_day_) + 1);
        for (size_t d = 0; d < day_buckets_.size(); ++d) {
          day_buckets_[d] = rule_.bucket(
              static_cast<double>((first_day_ + static_cast<int64_t>(d)) * kMillisPerDay));
        }
      }
    }
  }

  // Buckets counted in the window: the loop keeps the window and the counters in registers;
  // values outside it take the general way.
  void collect_range(uint32_t bucket, uint32_t first, uint32_t end) override {
    if (!column_ || window_size_ == 0) {
      return NumberKeyedCollector::collect_range(bucket, first, end);
    }
    if (!rule_.unit) {
      const double interval = rule_.interval;
      return count_window(bucket, first, end,
                          [interval](double v) { return floor_of(v / interval); });
    }
    count_window(bucket, first, end, [this](double v) { return number(v); });
  }

  std::unique_ptr<AggPartial> harvest() override {
    for (size_t slot = 0; slot < window_counts_.size(); ++slot) {
      if (window_counts_[slot] > 0) {
        add_count(0, window_low_ + static_cast<double>(slot), window_counts_[slot]);
      }
    }
    return KeyedCollector::harvest();
  }

  void take(uint32_t doc, uint32_t bucket, double value, SubBatch& batch) {
    const double k = number(value);
    if (k != k) return;
    if (window_size_ > 0) {
      const double offset = k - window_low_;
      if (offset >= 0 && offset < static_cast<double>(window_size_)) {
        if (window_counts_.empty()) window_counts_.assign(window_size_, 0);
        ++window_counts_[static_cast<size_t>(offset)];
        return;
      }
    }
    add(doc, bucket, k, batch);
  }

 private:
  template <typename Number>
  void count_window(uint32_t bucket, uint32_t first, uint32_t end, Number&& number_of) {
    if (window_counts_.empty()) window_counts_.assign(window_size_, 0);
    uint32_t* const counts = window_counts_.data();
    const double low = window_low_;
    const auto size = static_cast<double>(window_size_);
    SubBatch batch(subs_);
    const auto visit = [&](uint32_t doc, double v) { take(doc, bucket, v, batch); };
    for_each_block_in<double>(
        *column_, first, end,
        [&](uint32_t block, const double* values, size_t n) {
          for (size_t i = 0; i < n; ++i) {
            const double offset = number_of(values[i]) - low;
            if (offset >= 0 && offset < size) {
              ++counts[static_cast<size_t>(offset)];
            } else if (is_number(values[i])) {
              visit(block + static_cast<uint32_t>(i), values[i]);
            }
          }
        },
        visit);
  }

  double number(double value) const {
    if (!day_buckets_.empty() && std::fabs(value) < 9.2e18) {
      const int64_t day = floor_div(static_cast<int64_t>(value), kMillisPerDay);
      const auto index = static_cast<uint64_t>(day - first_day_);
      if (index < day_buckets_.size()) return day_buckets_[index];
    }
    return rule_.bucket(value);
  }

  HistogramRule rule_;
  double window_low_ = 0;  // single collectors without sub-aggregations: counts by number
  size_t window_size_ = 0;
  std::vector<uint32_t> window_counts_;
  int64_t first_day_ = 0;
  std::vector<double> day_buckets_;
};

class HistogramAggregator final : public BucketedAggregator {
 public:
  HistogramAggregator(std::string field, HistogramRule rule, SubAggregators sub)
      : field_(std::move(field)), rule_(rule), sub_(std::move(sub)) {}

  Result<std::unique_ptr<BucketedCollector>> collector(const SegmentReader& segment,
                                                       bool single) const override {
    return keyed_collector<HistogramCollector>(segment, field_, sub_, rule_, single);
  }

  // Every key that received documents, ascending; no empty buckets in between.
    Result<void> encode(const AggPartial& partial, Bytes& out) const override {
    return encode_keyed(partial, sub_, out);
  }
  Result<std::unique_ptr<AggPartial>> decode(ByteReader& in,
                                             const PartialBytes& bytes) const override {
    return decode_keyed(in, sub_, bytes);
  }

  AggResult merge(std::span<const PartialBucket> parts) const override {
    const std::vector<Gathered> all = gather(parts);
    AggResult::Buckets result;
    for_each_group(all, [&](double k, uint64_t total, std::span<const Gathered> group) {
      AggBucket bucket{rule_.key(k), total, {}};
      if (!sub_.empty()) bucket.sub = sub_.merge(sub_parts(parts, group));
      result.buckets.push_back(std::move(bucket));
    });
    return AggResult{std::move(result)};
  }

 private:
  std::string field_;
  HistogramRule rule_;
  SubAggregators sub_;
};

// ---------------------------------------------------------------------------------------------
// Range and date_range

class RangeCollector final : public NumberKeyedCollector<RangeCollector> {
 public:
  RangeCollector(std::shared_ptr<const Column> column, const std::vector<RangeSpec>& ranges,
                 bool single, SubCollectors subs)
      : NumberKeyedCollector(std::move(column), std::move(subs)) {
    from_.reserve(ranges.size());
    to_.reserve(ranges.size());
    for (const RangeSpec& range : ranges) {
      from_.push_back(range.from.value_or(-std::numeric_limits<double>::infinity()));
      to_.push_back(range.to.value_or(std::numeric_limits<double>::infinity()));
      open_to_.push_back(!range.to.has_value());
    }
    if (single) ids_.set_window(0, ranges.size());
  }

  void take(uint32_t doc, uint32_t bucket, double value, SubBatch& batch) {
    for (size_t r = 0; r < from_.size(); ++r) {
      // From inclusive, to exclusive; an open side admits everything.
      if (value >= from_[r] && (value < to_[r] || open_to_[r])) {
        add(doc, bucket, static_cast<double>(r), batch);
      }
    }
  }

 private:
  std::vector<double> from_;
  std::vector<double> to_;
  std::vector<bool> open_to_;
};

// Fixed lists of buckets ("range", "filters"): bucket i of the result sums the parts' entries
// of key i, and merges the sub-aggregations of the parts that have one.
template <typename MakeKey>
AggResult merge_listed(std::span<const PartialBucket> parts, size_t count,
                       const SubAggregators& sub, MakeKey&& make_key) {
  AggResult::Buckets result;
  result.buckets.reserve(count);
  std::vector<SubBucket> subs;
  for (size_t i = 0; i < count; ++i) {
    uint64_t total = 0;
    subs.clear();
    for (const PartialBucket& part : parts) {
      const auto& partial = *static_cast<const KeyedPartial*>(part.partial);
      if (const KeyedEntry* entry = partial.find(part.bucket, static_cast<double>(i))) {
        total += partial.counts[entry->id];
        subs.push_back(SubBucket{&partial.subs, entry->id});
      }
    }
    AggBucket bucket{make_key(i), total, {}};
    if (!sub.empty()) bucket.sub = sub.merge(subs);
    result.buckets.push_back(std::move(bucket));
  }
  return AggResult{std::move(result)};
}

class RangeAggregator final : public BucketedAggregator {
 public:
  RangeAggregator(RangeAgg definition, SubAggregators sub)
      : definition_(std::move(definition)), sub_(std::move(sub)) {}

  Result<std::unique_ptr<BucketedCollector>> collector(const SegmentReader& segment,
                                                       bool single) const override {
    return keyed_collector<RangeCollector>(segment, definition_.field, sub_, definition_.ranges,
                                           single);
  }

  // One bucket per range in definition order, also when empty.
    Result<void> encode(const AggPartial& partial, Bytes& out) const override {
    return encode_keyed(partial, sub_, out);
  }
  Result<std::unique_ptr<AggPartial>> decode(ByteReader& in,
                                             const PartialBytes& bytes) const override {
    return decode_keyed(in, sub_, bytes);
  }

  AggResult merge(std::span<const PartialBucket> parts) const override {
    return merge_listed(parts, definition_.ranges.size(), sub_, [&](size_t i) {
      return BucketKey(RangeKey{definition_.ranges[i].from, definition_.ranges[i].to});
    });
  }

 private:
  RangeAgg definition_;
  SubAggregators sub_;
};

// ---------------------------------------------------------------------------------------------
// Filter and filters

// Whether the documents of one segment match a filter query. Where documents are asked in
// increasing order (single collectors), the filter's scorer is advanced to each one, so a
// selective search reads only as much of the filter as it needs; elsewhere the filter runs over
// the whole segment once, into a bit per document.
class FilterMatcher {
 public:
  static Result<FilterMatcher> of(const Weight& weight, const SegmentReader& segment,
                                  bool in_order) {
    FilterMatcher matcher;
    if (in_order) {
      KESA_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> supplier, weight.scorer(segment));
      if (supplier) matcher.scorer_ = supplier->get();
      return matcher;
    }
    Marker marker(matcher, segment.doc_count());
    KESA_ASSIGN_OR_RETURN(const std::optional<uint64_t> fed,
                          weight.collect_all(segment, marker, 0));
    if (fed) return matcher;
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> supplier, weight.scorer(segment));
    if (!supplier) return matcher;
    std::unique_ptr<Scorer> scorer = supplier->get();
    if (!scorer) return matcher;
    for (uint32_t doc = scorer->doc(); doc != NO_MORE_DOCS; doc = scorer->next()) {
      marker.collect(doc, 0);
    }
    KESA_TRY(scorer->status());
    return matcher;
  }

  bool test(uint32_t doc) {
    if (scorer_) {
      uint32_t at = scorer_->doc();
      if (at < doc) at = scorer_->advance(doc);
      return at == doc;
    }
    const size_t word = doc >> 6;
    return word < bits_.size() && (bits_[word] >> (doc & 63)) & 1;
  }
  // The matching documents of the run first .. last (consecutive documents, in order) into
  // `out`; returns how many. A scorer is stepped from match to match instead of being asked
  // about every document.
  size_t matches_in_run(uint32_t first, uint32_t last, uint32_t* out) {
    size_t count = 0;
    if (scorer_) {
      uint32_t at = scorer_->doc();
      if (at < first) at = scorer_->advance(first);
      while (at <= last) {
        out[count++] = at;
        at = scorer_->next();
      }
      return count;
    }
    for (uint32_t doc = first; doc <= last; ++doc) {
      out[count] = doc;
      count += test(doc);
    }
    return count;
  }
  // Nothing can match.
  bool empty() const { return !scorer_ && bits_.empty(); }
  // Corrupt segment bytes met by the scorer.
  Result<void> status() const { return scorer_ ? scorer_->status() : Result<void>(); }

 private:
  class Marker final : public SegmentCollector {
   public:
    Marker(FilterMatcher& matcher, uint32_t doc_count)
        : matcher_(matcher), doc_count_(doc_count) {}
    void collect(uint32_t doc, float /*score*/) override {
      if (doc >= doc_count_) return;
      std::vector<uint64_t>& bits = matcher_.bits_;
      if (bits.empty()) bits.assign((size_t{doc_count_} + 63) / 64, 0);
      bits[doc >> 6] |= uint64_t{1} << (doc & 63);
    }

   private:
    FilterMatcher& matcher_;
    uint32_t doc_count_;
  };

  std::unique_ptr<Scorer> scorer_;
  std::vector<uint64_t> bits_;  // empty: nothing matches
};

// The partial of the kinds with one bucket per enclosing bucket: filter, nested, reverse_nested.
struct PassPartial final : AggPartial {
  std::vector<uint64_t> counts;  // by enclosing bucket
  PartialList subs;              // numbered as the enclosing buckets
};


Result<void> encode_pass(const AggPartial& any, const SubAggregators& sub, Bytes& out) {
  const auto& partial = static_cast<const PassPartial&>(any);
  append_varint(out, partial.counts.size());
  for (uint64_t count : partial.counts) append_varint(out, count);
  return sub.encode(partial.subs, out);
}

Result<std::unique_ptr<AggPartial>> decode_pass(ByteReader& in, const SubAggregators& sub,
                                                const PartialBytes& bytes) {
  auto partial = std::make_unique<PassPartial>();
  KESA_ASSIGN_OR_RETURN(const uint64_t n, read_count(in, 1));
  partial->counts.resize(n);
  for (uint64_t& count : partial->counts) {
    KESA_ASSIGN_OR_RETURN(count, in.varint());
  }
  KESA_ASSIGN_OR_RETURN(partial->subs, sub.decode(in, bytes));
  return std::unique_ptr<AggPartial>(std::move(partial));
}

// A single bucket named `name`: the summed counts; without parts (no segments), no
// sub-aggregation members.
AggResult merge_pass(std::span<const PartialBucket> parts, const SubAggregators& sub,
                     std::string_view name) {
  uint64_t total = 0;
  std::vector<SubBucket> subs;
  for (const PartialBucket& part : parts) {
    const auto& partial = *static_cast<const PassPartial*>(part.partial);
    if (part.bucket < partial.counts.size()) total += partial.counts[part.bucket];
    subs.push_back(SubBucket{&partial.subs, part.bucket});
  }
  AggBucket bucket{std::string(name), total, {}};
  if (!parts.empty()) bucket.sub = sub.merge(subs);
  AggResult::Buckets result;
  result.buckets.push_back(std::move(bucket));
  return AggResult{std::move(result)};
}

// The collectors of those kinds: a count per enclosing bucket, and the sub-aggregations fed
// with the enclosing buckets' numbers.
class PassCollector : public BucketedCollector {
 public:
  explicit PassCollector(SubCollectors subs) : subs_(std::move(subs)) {}

  std::unique_ptr<AggPartial> harvest() override {
    auto partial = std::make_unique<PassPartial>();
    partial->counts = std::move(counts_);
    partial->subs = subs_.harvest();
    return partial;
  }
  Result<void> status() const override { return subs_.status(); }

 protected:
  SubCollectors subs_;
  std::vector<uint64_t> counts_;
};

class FilterCollector final : public PassCollector {
 public:
  FilterCollector(FilterMatcher matcher, SubCollectors subs)
      : PassCollector(std::move(subs)), mask_(std::move(matcher)) {}

  void collect(const uint32_t* docs, const uint32_t* buckets, size_t n) override {
    if (mask_.empty()) return;
    SubBatch batch(subs_);
    for (size_t i = 0; i < n; ++i) {
      if (!mask_.test(docs[i])) continue;
      ++state_at(counts_, buckets[i]);
      if (!subs_.empty()) batch.add(docs[i], buckets[i]);
    }
  }

  void collect_in(uint32_t bucket, const uint32_t* docs, size_t n) override {
    if (mask_.empty()) return;
    if (n == 0) return;
    uint32_t kept[kAggRun];
    size_t count = 0;
    if (docs[n - 1] - docs[0] + 1 == n) {
      count = mask_.matches_in_run(docs[0], docs[n - 1], kept);
    } else {
      for (size_t i = 0; i < n; ++i) {
        kept[count] = docs[i];
        count += mask_.test(docs[i]);
      }
    }
    if (count == 0) return;
    state_at(counts_, bucket) += count;
    if (!subs_.empty()) subs_.collect_in(bucket, kept, count);
  }

  Result<void> status() const override {
    KESA_TRY(mask_.status());
    return PassCollector::status();
  }

 private:
  FilterMatcher mask_;
};

class FilterAggregator final : public BucketedAggregator {
 public:
  FilterAggregator(std::unique_ptr<Weight> weight, SubAggregators sub)
      : weight_(std::move(weight)), sub_(std::move(sub)) {}

  Result<std::unique_ptr<BucketedCollector>> collector(const SegmentReader& segment,
                                                       bool single) const override {
    KESA_ASSIGN_OR_RETURN(FilterMatcher matcher, FilterMatcher::of(*weight_, segment, single));
    KESA_ASSIGN_OR_RETURN(SubCollectors subs, sub_.collectors(segment, single));
    return std::unique_ptr<BucketedCollector>(
        std::make_unique<FilterCollector>(std::move(matcher), std::move(subs)));
  }

    Result<void> encode(const AggPartial& partial, Bytes& out) const override {
    return encode_pass(partial, sub_, out);
  }
  Result<std::unique_ptr<AggPartial>> decode(ByteReader& in,
                                             const PartialBytes& bytes) const override {
    return decode_pass(in, sub_, bytes);
  }

  AggResult merge(std::span<const PartialBucket> parts) const override {
    return merge_pass(parts, sub_, "filter");
  }

 private:
  std::unique_ptr<Weight> weight_;
  SubAggregators sub_;
};

class FiltersCollector final : public KeyedCollector {
 public:
  FiltersCollector(std::vector<FilterMatcher> masks, bool single, SubCollectors subs)
      : KeyedCollector(std::move(subs)), masks_(std::move(masks)) {
    if (single) ids_.set_window(0, masks_.size());
  }

  void collect(const uint32_t* docs, const uint32_t* buckets, size_t n) override {
    SubBatch batch(subs_);
    for (size_t f = 0; f < masks_.size(); ++f) {
      if (masks_[f].empty()) continue;
      for (size_t i = 0; i < n; ++i) {
        if (masks_[f].test(docs[i])) add(docs[i], buckets[i], static_cast<double>(f), batch);
      }
      batch.flush();  // each filter's documents in order
    }
  }

  Result<void> status() const override {
    for (const FilterMatcher& mask : masks_) KESA_TRY(mask.status());
    return KeyedCollector::status();
  }

 private:
  std::vector<FilterMatcher> masks_;
};

class FiltersAggregator final : public BucketedAggregator {
 public:
  FiltersAggregator(std::vector<std::string> names, std::vector<std::unique_ptr<Weight>> weights,
                    SubAggregators sub)
      : names_(std::move(names)), weights_(std::move(weights)), sub_(std::move(sub)) {}

  Result<std::unique_ptr<BucketedCollector>> collector(const SegmentReader& segment,
                                                       bool single) const override {
    std::vector<FilterMatcher> masks;
    masks.reserve(weights_.size());
    for (const auto& weight : weights_) {
      KESA_ASSIGN_OR_RETURN(FilterMatcher mask, FilterMatcher::of(*weight, segment, single));
      masks.push_back(std::move(mask));
    }
    KESA_ASSIGN_OR_RETURN(SubCollectors subs, sub_.collectors(segment, false));
    return std::unique_ptr<BucketedCollector>(
        std::make_unique<FiltersCollector>(std::move(masks), single, std::move(subs)));
  }

  // One bucket per filter in name order, also when empty.
    Result<void> encode(const AggPartial& partial, Bytes& out) const override {
    return encode_keyed(partial, sub_, out);
  }
  Result<std::unique_ptr<AggPartial>> decode(ByteReader& in,
                                             const PartialBytes& bytes) const override {
    return decode_keyed(in, sub_, bytes);
  }

  AggResult merge(std::span<const PartialBucket> parts) const override {
    return merge_listed(parts, names_.size(), sub_,
                        [&](size_t i) { return BucketKey(names_[i]); });
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<Weight>> weights_;
  SubAggregators sub_;
};

// ---------------------------------------------------------------------------------------------
// Nested and reverse_nested

// Passes each document's nested documents (those after it up to the next top-level document)
// on to the sub-aggregations. Its count is the number of nested documents it passed.
class NestedCollector final : public PassCollector {
 public:
  NestedCollector(const SegmentReader& segment, SubCollectors subs)
      : PassCollector(std::move(subs)), segment_(segment) {}

  void collect(const uint32_t* docs, const uint32_t* buckets, size_t n) override {
    if (!segment_.header().root_bitmap) return;  // no nested documents in this segment
    const uint32_t doc_count = segment_.doc_count();
    SubBatch batch(subs_);
    for (size_t i = 0; i < n; ++i) {
      uint64_t children = 0;
      for (uint32_t child = docs[i] + 1; child < doc_count && !segment_.is_root(child); ++child) {
        ++children;
        if (!subs_.empty()) batch.add(child, buckets[i]);
      }
      if (children > 0) state_at(counts_, buckets[i]) += children;
    }
  }

 private:
  const SegmentReader& segment_;
};

class NestedAggregator final : public BucketedAggregator {
 public:
  explicit NestedAggregator(SubAggregators sub) : sub_(std::move(sub)) {}

  Result<std::unique_ptr<BucketedCollector>> collector(const SegmentReader& segment,
                                                       bool single) const override {
    KESA_ASSIGN_OR_RETURN(SubCollectors subs, sub_.collectors(segment, single));
    return std::unique_ptr<BucketedCollector>(
        std::make_unique<NestedCollector>(segment, std::move(subs)));
  }

    Result<void> encode(const AggPartial& partial, Bytes& out) const override {
    return encode_pass(partial, sub_, out);
  }
  Result<std::unique_ptr<AggPartial>> decode(ByteReader& in,
                                             const PartialBytes& bytes) const override {
    return decode_pass(in, sub_, bytes);
  }

  AggResult merge(std::span<const PartialBucket> parts) const override {
    return merge_pass(parts, sub_, "nested");
  }

 private:
  SubAggregators sub_;
};

// Passes the top-level document of each document (itself when it is top-level), once per
// enclosing bucket, on to the sub-aggregations; counts the distinct ones.
class ReverseNestedCollector final : public PassCollector {
 public:
  ReverseNestedCollector(const SegmentReader& segment, bool single, SubCollectors subs)
      : PassCollector(std::move(subs)), segment_(segment), single_(single) {}

  void collect(const uint32_t* docs, const uint32_t* buckets, size_t n) override {
    SubBatch batch(subs_);
    for (size_t i = 0; i < n; ++i) {
      const std::optional<uint32_t> root = root_of(docs[i]);
      if (!root || !first_time(buckets[i], *root)) continue;
      ++state_at(counts_, buckets[i]);
      if (!subs_.empty()) batch.add(*root, buckets[i]);
    }
  }

 private:
  // Searches backwards for the nearest top-level document; documents after the last one found
  // need only be searched down to it.
  std::optional<uint32_t> root_of(uint32_t doc) {
    if (doc >= segment_.doc_count()) return std::nullopt;
    const bool after_last = last_root_ && doc >= last_doc_;
    const uint32_t stop = after_last ? last_doc_ : 0;
    for (uint32_t d = doc;; --d) {
      if (after_last && d == stop) return remember(doc, *last_root_);
      if (segment_.is_root(d)) return remember(doc, d);
      if (d == 0) return std::nullopt;
    }
  }
  uint32_t remember(uint32_t doc, uint32_t root) {
    last_doc_ = doc;
    last_root_ = root;
    return root;
  }

  bool first_time(uint32_t bucket, uint32_t root) {
    if (single_) {
      if (seen_.empty()) seen_.assign((size_t{segment_.doc_count()} + 63) / 64, 0);
      uint64_t& word = seen_[root >> 6];
      const uint64_t bit = uint64_t{1} << (root & 63);
      if (word & bit) return false;
      word |= bit;
      return true;
    }
    bool inserted;
    seen_pairs_.find_or_insert(IdKey{bucket, root}, inserted);
    return inserted;
  }

  const SegmentReader& segment_;
  bool single_;
  std::vector<uint64_t> seen_;  // single: one bit per document
  IdTable seen_pairs_;          // otherwise: (bucket, root) pairs
  uint32_t last_doc_ = 0;
  std::optional<uint32_t> last_root_;
};

class ReverseNestedAggregator final : public BucketedAggregator {
 public:
  explicit ReverseNestedAggregator(SubAggregators sub) : sub_(std::move(sub)) {}

  Result<std::unique_ptr<BucketedCollector>> collector(const SegmentReader& segment,
                                                       bool single) const override {
    KESA_ASSIGN_OR_RETURN(SubCollectors subs, sub_.collectors(segment, single));
    return std::unique_ptr<BucketedCollector>(
        std::make_unique<ReverseNestedCollector>(segment, single, std::move(subs)));
  }

    Result<void> encode(const AggPartial& partial, Bytes& out) const override {
    return encode_pass(partial, sub_, out);
  }
  Result<std::unique_ptr<AggPartial>> decode(ByteReader& in,
                                             const PartialBytes& bytes) const override {
    return decode_pass(in, sub_, bytes);
  }

  AggResult merge(std::span<const PartialBucket> parts) const override {
    return merge_pass(parts, sub_, "reverse_nested");
  }

 private:
  SubAggregators sub_;
};

Result<std::unique_ptr<Weight>> filter_weight(const Query& query, const AggContext& context) {
  KESA_ASSIGN_OR_RETURN(std::unique_ptr<Weight> weight,
                        create_weight(query, context.snapshot, /*filter_mode=*/true));
  return weight;
}

}  // namespace

std::optional<double> calendar_bucket(double millis, CalendarUnit unit) {
  const double bucket = calendar_number(millis, unit);
  if (bucket != bucket) return std::nullopt;
  return bucket;
}

double calendar_key(double bucket, CalendarUnit unit) {
  const auto k = static_cast<int64_t>(bucket);
  const auto day_start = [](int64_t year, int64_t month) {
    return static_cast<double>(days_from_civil(year, static_cast<unsigned>(month), 1)) *
           static_cast<double>(kMillisPerDay);
  };
  switch (unit) {
    case CalendarUnit::kMinute:
      return static_cast<double>(k) * 60000;
    case CalendarUnit::kHour:
      return static_cast<double>(k) * 3600000;
    case CalendarUnit::kDay:
      return static_cast<double>(k) * static_cast<double>(kMillisPerDay);
    case CalendarUnit::kWeek:
      return static_cast<double>(k * 7 - 3) * static_cast<double>(kMillisPerDay);
    case CalendarUnit::kMonth:
      return day_start(floor_div(k, 12), k - floor_div(k, 12) * 12 + 1);
    case CalendarUnit::kQuarter:
      return day_start(floor_div(k, 4), 3 * (k - floor_div(k, 4) * 4) + 1);
    case CalendarUnit::kYear:
      return day_start(k, 1);
  }
  return 0;
}

Result<std::unique_ptr<BucketedAggregator>> make_bucket_aggregator(const TermsAgg& definition,
                                                                   SubAggregators sub,
                                                                   const AggContext&) {
  return std::unique_ptr<BucketedAggregator>(
      std::make_unique<TermsAggregator>(definition, std::move(sub)));
}

Result<std::unique_ptr<BucketedAggregator>> make_bucket_aggregator(const RangeAgg& definition,
                                                                   SubAggregators sub,
                                                                   const AggContext&) {
  return std::unique_ptr<BucketedAggregator>(
      std::make_unique<RangeAggregator>(definition, std::move(sub)));
}

Result<std::unique_ptr<BucketedAggregator>> make_bucket_aggregator(const HistogramAgg& definition,
                                                                   SubAggregators sub,
                                                                   const AggContext&) {
  return std::unique_ptr<BucketedAggregator>(std::make_unique<HistogramAggregator>(
      definition.field, HistogramRule{std::nullopt, definition.interval}, std::move(sub)));
}

Result<std::unique_ptr<BucketedAggregator>> make_bucket_aggregator(
    const DateHistogramAgg& definition, SubAggregators sub, const AggContext&) {
  HistogramRule rule;
  if (const auto* unit = std::get_if<CalendarUnit>(&definition.interval)) {
    rule.unit = *unit;
  } else {
    rule.interval = std::get<FixedInterval>(definition.interval).millis;
  }
  return std::unique_ptr<BucketedAggregator>(
      std::make_unique<HistogramAggregator>(definition.field, rule, std::move(sub)));
}

Result<std::unique_ptr<BucketedAggregator>> make_bucket_aggregator(const FilterAgg& definition,
                                                                   SubAggregators sub,
                                                                   const AggContext& context) {
  KESA_ASSIGN_OR_RETURN(std::unique_ptr<Weight> weight, filter_weight(*definition.query, context));
  return std::unique_ptr<BucketedAggregator>(
      std::make_unique<FilterAggregator>(std::move(weight), std::move(sub)));
}

Result<std::unique_ptr<BucketedAggregator>> make_bucket_aggregator(const FiltersAgg& definition,
                                                                   SubAggregators sub,
                                                                   const AggContext& context) {
  std::vector<std::string> names;
  std::vector<std::unique_ptr<Weight>> weights;
  for (const NamedFilter& filter : definition.filters) {
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<Weight> weight, filter_weight(*filter.query, context));
    names.push_back(filter.name);
    weights.push_back(std::move(weight));
  }
  return std::unique_ptr<BucketedAggregator>(std::make_unique<FiltersAggregator>(
      std::move(names), std::move(weights), std::move(sub)));
}

Result<std::unique_ptr<BucketedAggregator>> make_bucket_aggregator(const NestedAgg&,
                                                                   SubAggregators sub,
                                                                   const AggContext&) {
  return std::unique_ptr<BucketedAggregator>(std::make_unique<NestedAggregator>(std::move(sub)));
}

Result<std::unique_ptr<BucketedAggregator>> make_bucket_aggregator(const ReverseNestedAgg&,
                                                                   SubAggregators sub,
                                                                   const AggContext&) {
  return std::unique_ptr<BucketedAggregator>(
      std::make_unique<ReverseNestedAggregator>(std::move(sub)));
}

}  // namespace kesa
