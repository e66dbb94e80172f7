// The collection statistics BM25 reads, as a plain value that can leave the process: the
// document count N, per field the number of documents with norms and their summed decoded
// lengths (avgdl = sum / count), and per term its document frequency. A sharded index sums the
// statistics of its shards and hands the sums to every shard's search, so that every shard
// scores as one index holding all the documents would.
// StatisticsRecorder notes which fields and terms a weight asked for while it was built, which is
// how the statistics of a request are found without searching. Its methods take a lock, so weights
// built on several threads may share it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "kesa/core/result.h"
#include "kesa/core/value.h"

namespace kesa {

struct FieldLengths {
  uint64_t doc_count = 0;   // documents counted in the field's norms, length-0 ones included
  double length_sum = 0;    // summed decoded lengths
  // The average length as the snapshot computes it; 0 without documents.
  float average() const;
};

struct ScoringStatistics {
  std::optional<uint64_t> doc_count;             // N; absent: the local count
  std::map<std::string, FieldLengths> fields;    // by field name
  std::map<std::string, std::map<std::string, uint64_t>> terms;  // field -> term -> df

  // {"doc_count": N, "fields": {name: {"doc_count": c, "length_sum": s}},
  //  "terms": {field: {term: df}}}; members without entries are left out.
  Value to_value() const;
  // The inverse of to_value. Statistics come from other processes, so every member is checked:
  // InvalidQuery "invalid statistics: {}" naming what is wrong.
  static Result<ScoringStatistics> from_value(const Value& value);

  const FieldLengths* field(const std::string& name) const;
  std::optional<uint64_t> doc_freq(const std::string& field, std::string_view term) const;
};

class StatisticsRecorder {
 public:
  void field(const std::string& name) {
    std::lock_guard lock(mutex_);
    fields_.insert(name);
  }
  void term(const std::string& field, std::string_view term) {
    std::lock_guard lock(mutex_);
    terms_.emplace(field, std::string(term));
  }
  std::set<std::string> fields() const {
    std::lock_guard lock(mutex_);
    return fields_;
  }
  std::set<std::pair<std::string, std::string>> terms() const {
    std::lock_guard lock(mutex_);
    return terms_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> fields_;
  std::set<std::pair<std::string, std::string>> terms_;
};

}  // namespace kesa
