// Columnar values: one value per document and field, stored column by column. The writer picks
// the most compact encoding for each column (constant, bit-packed, plain, booleans, or a sorted
// string dictionary with ordinals) and records null count, min and max. Columns are read in place
// from the segment bytes; only a string column's dictionary becomes a table of references.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kesa/core/byte_reader.h"
#include "kesa/core/codec.h"
#include "kesa/core/result.h"
#include "kesa/core/value.h"

namespace kesa {

enum class ColumnEncoding : uint8_t {
  kNone = 0,      // every entry missing
  kStrings = 1,   // sorted dictionary + one ordinal per document
  kPlainI64 = 2,
  kPlainF64 = 3,
  kBooleans = 4,
  kConstI64 = 5,
  kConstF64 = 6,
  kPackedI64 = 7,  // base + fixed-width offsets
};

inline constexpr uint32_t kNoOrdinal = 0xFFFFFFFF;
// Dictionary strings carry a 16-bit length; longer strings are not stored (the entry is missing).
inline constexpr size_t kMaxColumnStringBytes = 65535;

// One document's entry as the segment builder collects it.
using ColumnValue = std::variant<std::monostate, int64_t, double, bool, std::string>;

// Appends columns in increasing field id order, then returns the component. Not thread-safe.
class ColumnarWriter {
 public:
  // `entries[i]` belongs to document i; entries.size() is the segment's document count.
  void add_column(uint16_t field_id, std::span<const ColumnValue> entries);
  uint16_t column_count() const { return column_count_; }
  Bytes finish();

 private:
  Bytes columns_;
  uint16_t column_count_ = 0;
};

// A column read in place. Borrows the segment's bytes; cheap to copy except for a string
// column's dictionary table. Thread-safe for reading.
class Column {
 public:
  uint16_t field_id() const { return field_id_; }
  ColumnEncoding encoding() const { return encoding_; }
  uint32_t value_count() const { return value_count_; }
  // Statistics; only encodings 2, 3, 5, 6 and 7 carry them (others read 0, +inf, -inf).
  uint32_t null_count() const { return null_count_; }
  double min() const { return min_; }
  double max() const { return max_; }

  bool has_value(uint32_t doc) const {
    return doc < value_count_ && ((missing_[doc >> 3] >> (doc & 7)) & 1) == 0;
  }
  std::optional<int64_t> get_i64(uint32_t doc) const;
  // get_i64 for n documents at once: present[i] tells whether docs[i] has a value, values[i]
  // holds it then (0 otherwise). The encoding is dispatched once per run rather than per
  // document, for collectors that test whole runs against a bound.
  void get_i64_run(const uint32_t* docs, size_t n, int64_t* values, uint8_t* present) const;
  std::optional<double> get_f64(uint32_t doc) const;
  // The numeric value of each of n documents as a double, whatever the numeric encoding (2, 3,
  // 5, 6 and 7): present[i] tells whether docs[i] has one, values[i] holds it then (0
  // otherwise). Other encodings have no numeric values. Dispatched once per run, like
  // get_i64_run.
  void get_f64_run(const uint32_t* docs, size_t n, double* values, uint8_t* present) const;
  std::optional<bool> get_bool(uint32_t doc) const;
  std::optional<uint32_t> get_ordinal(uint32_t doc) const;
  // get_ordinal for n documents at once: kNoOrdinal where a document has none.
  void get_ordinal_run(const uint32_t* docs, size_t n, uint32_t* ordinals) const;
  std::optional<std::string_view> get_string(uint32_t doc) const;
  // The document's value as a document value, by the column's encoding (a string, an integer, a
  // double or a boolean); nullopt when it has none.
  std::optional<Value> value(uint32_t doc) const;
  // Documents first .. first + n - 1 (n at most 64) at once, for reading a range of documents
  // in order: values[i] belongs to document first + i, and bit i of the result is set when it
  // has a value. values[i] of a document without one holds whatever the column stores for it
  // (0 past the column's end): read only the values whose bit is set. i64 reads the integer
  // encodings, f64 every numeric encoding, ordinals the string encoding.
  uint64_t get_i64_block(uint32_t first, size_t n, int64_t* values) const;
  uint64_t get_f64_block(uint32_t first, size_t n, double* values) const;
  uint64_t get_ordinal_block(uint32_t first, size_t n, uint32_t* ordinals) const;
  // How many documents of [first, end) have a value, counted on the missing bitmap.
  uint32_t count_values(uint32_t first, uint32_t end) const;

  // A string column without documents that holds only `terms` (sorted, distinct) as its
  // dictionary: the keys of aggregation partials that came from another index. The views must
  // outlive the column.
  static Column of_dictionary(std::vector<std::string_view> terms) {
    Column column;
    column.encoding_ = ColumnEncoding::kStrings;
    column.dictionary_ = std::move(terms);
    return column;
  }

  // The string dictionary of an encoding 1 column, in ordinal (= byte) order.
  uint32_t dictionary_size() const { return static_cast<uint32_t>(dictionary_.size()); }
  std::string_view dictionary_term(uint32_t ordinal) const { return dictionary_[ordinal]; }

 private:
  friend class ColumnarReader;

  // The stored offset from base_ of an encoding 4 column's value of doc (which has one).
  uint64_t packed_bits(uint32_t doc) const;
  // The numbers of n documents docs(i), each below value_count (a missing entry decodes as what
  // its slot holds): T = int64_t reads the integer encodings, T = double every numeric one.
  // False for other encodings.
  template <typename T, typename Docs>
  bool decode(Docs docs, size_t n, T* values) const;
  template <typename T>
  void read_run(const uint32_t* docs, size_t n, T* values, uint8_t* present) const;
  template <typename T>
  uint64_t read_block(uint32_t first, size_t n, T* values) const;
  // The missing bits of documents first .. first + n - 1 (n at most 64, all below value_count).
  uint64_t missing_bits(uint32_t first, size_t n) const;

  uint16_t field_id_ = 0;
  ColumnEncoding encoding_ = ColumnEncoding::kNone;
  uint32_t value_count_ = 0;
  uint32_t null_count_ = 0;
  double min_ = std::numeric_limits<double>::infinity();
  double max_ = -std::numeric_limits<double>::infinity();
  const uint8_t* missing_ = nullptr;
  const uint8_t* body_ = nullptr;  // values, ordinals or packed bits
  size_t packed_bytes_ = 0;        // length of the packed bits (7)
  int64_t base_ = 0;               // constant value (5) or base (7)
  double constant_f64_ = 0;        // constant value (6)
  uint8_t width_ = 0;              // bits per value (7)
  std::vector<std::string_view> dictionary_;
};

// Locates the columns of a columnar component; every range is checked when opened.
class ColumnarReader {
 public:
  static Result<ColumnarReader> open(std::span<const uint8_t> component);

  // The column of `field_id`, or nullopt when the component has none for it.
  Result<std::optional<Column>> column(uint16_t field_id) const;
  size_t column_count() const { return ranges_.size(); }

 private:
  struct ColumnRange {
    uint16_t field_id;
    size_t offset;
    size_t length;
  };

  static Result<size_t> parse_column(ByteReader reader, Column& column, bool with_dictionary);

  std::span<const uint8_t> component_;
  std::vector<ColumnRange> ranges_;
};

}  // namespace kesa
