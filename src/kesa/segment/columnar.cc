/*
 * Encodes per-document field values into a columnar component and reads them back in place.
 * ColumnarWriter::add_column scans one field's entries for nulls, min, max and equality, then
 * picks an encoding from the type of the first present entry. It appends a 7-byte header, a
 * missing bitmap, statistics for the numeric encodings and an encoding-specific body; finish puts
 * the column count in front. ColumnarReader::open walks every column once with parse_column to
 * record its byte range, and column() parses one range again, this time building its dictionary.
 * Column then reads values, ordinals and bitmap bits straight from those bytes: one document at a
 * time, by run of documents, or by block of up to 64 consecutive documents.
 */
#include "kesa/segment/columnar.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

#include "kesa/core/byte_reader.h"

namespace kesa {

namespace {

// Field id (2 bytes) + encoding byte (1) + value count (4) = 7: every column starts with this
// header, even a kNone column.
constexpr size_t kColumnHeaderBytes = 7;

// Writer and reader both use this list, so they agree on whether the 20 statistics bytes follow
// the bitmap.
bool has_statistics(ColumnEncoding encoding) {
  switch (encoding) {
    case ColumnEncoding::kPlainI64:
    case ColumnEncoding::kPlainF64:
    case ColumnEncoding::kConstI64:
    case ColumnEncoding::kConstF64:
    case ColumnEncoding::kPackedI64:
      return true;
    default:
      return false;
  }
}

// Bytes needed for n bits, rounded up: 9 bits take 2 bytes, 0 bits take 0.
uint64_t bitmap_bytes(uint64_t n) { return (n + 7) / 8; }

// A missing entry sets its bitmap bit, is left out of the statistics and the dictionary, and reads
// back as no value.
bool is_missing(const ColumnValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return true;
  // Dictionary strings carry a 16-bit length.
  if (auto* s = std::get_if<std::string>(&value)) return s->size() > kMaxColumnStringBytes;
  return false;
}

// Reads `width` bits at bit offset `bit` of `bytes`, least significant bit first.
uint64_t read_bits(const uint8_t* bytes, uint64_t bit, unsigned width) {
  uint64_t value = 0;
  unsigned produced = 0;
  const uint8_t* p = bytes + bit / 8;
  unsigned shift = static_cast<unsigned>(bit % 8);
  // Each step takes the current byte from bit `shift` upward and places it above the bits already
  // gathered. For example, bit 13 with width 5 takes 3 bits from byte 1 and then 8 from byte 2,
  // and the mask keeps the low 5.
  while (produced < width) {
    const uint64_t chunk = static_cast<uint64_t>(*p++) >> shift;
    value |= chunk << produced;
    produced += 8 - shift;
    shift = 0;
  }
  // At width 64, 1 << 64 would be undefined, so the gathered value is returned whole; otherwise
  // the bits beyond `width` are masked off.
  return width == 64 ? value : value & ((uint64_t{1} << width) - 1);
}

Error corrupted(const std::string& what) { return Error::index_corrupted("columnar: " + what); }

// The n lowest bits set (n at most 64).
uint64_t low_bits(size_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

}  // namespace

// Parses the column at `reader`'s position into `column`, checking every range; the string
// dictionary table is built only when `with_dictionary`. Returns the column's byte length.
Result<size_t> ColumnarReader::parse_column(ByteReader reader, Column& column,
                                            bool with_dictionary) {
  // The returned length runs from this start through the body; open uses it to skip the column and
  // to record its range.
  const size_t start = reader.position();
  // The seven header bytes are checked as one, so the three reads below dereference their results
  // without testing each.
  if (reader.remaining() < kColumnHeaderBytes) return corrupted("column header truncated");
  column.field_id_ = *reader.u16();
  const uint8_t encoding_byte = *reader.u8();
  const uint32_t n = *reader.u32();
  // Only 0..7 name an encoding; rejecting the rest keeps the switch below complete.
  if (encoding_byte > 7) {
    return corrupted("unknown column encoding " + std::to_string(encoding_byte));
  }
  const auto encoding = static_cast<ColumnEncoding>(encoding_byte);
  column.encoding_ = encoding;
  column.value_count_ = n;
  // An empty or all-missing column ends at its header. A value count of 0 makes has_value false
  // for every document and leaves missing_ unset.
  if (encoding == ColumnEncoding::kNone || n == 0) {
    column.value_count_ = 0;
    return reader.position() - start;
  }
  // One bit per document, set when the entry is missing; has_value and missing_bits read it.
  KESA_ASSIGN_OR_RETURN(auto missing, reader.bytes(bitmap_bytes(n)));
  column.missing_ = missing.data();
  if (has_statistics(encoding)) {
    // 20 = 4-byte null count + 8-byte min + 8-byte max.
    if (reader.remaining() < 20) return corrupted("column statistics truncated");
    column.null_count_ = *reader.u32();
    column.min_ = *reader.f64();
    column.max_ = *reader.f64();
  }
  switch (encoding) {
    case ColumnEncoding::kStrings: {
      if (reader.remaining() < 4) return corrupted("string dictionary truncated");
      const uint32_t size = *reader.u32();
      // Every entry takes at least its 2-byte length.
      if (uint64_t{size} * 2 > reader.remaining()) return corrupted("string dictionary truncated");
      // With `with_dictionary` false, as open calls it, the terms are still walked to find where
      // the ordinals start, but no table is built.
      if (with_dictionary) column.dictionary_.reserve(size);
      for (uint32_t i = 0; i < size; ++i) {
        if (reader.remaining() < 2) return corrupted("string dictionary truncated");
        const uint16_t length = *reader.u16();
        KESA_ASSIGN_OR_RETURN(std::string_view term, reader.string_view(length));
        if (with_dictionary) column.dictionary_.push_back(term);
      }
      // n ordinals of 4 bytes each. The product is taken in 64 bits, so a large n cannot wrap it.
      KESA_ASSIGN_OR_RETURN(auto ordinals, reader.bytes(uint64_t{n} * 4));
      column.body_ = ordinals.data();
      break;
    }
    case ColumnEncoding::kPlainI64:
    case ColumnEncoding::kPlainF64: {
      KESA_ASSIGN_OR_RETURN(auto values, reader.bytes(uint64_t{n} * 8));
      column.body_ = values.data();
      break;
    }
    case ColumnEncoding::kBooleans: {
      KESA_ASSIGN_OR_RETURN(auto bits, reader.bytes(bitmap_bytes(n)));
      column.body_ = bits.data();
      break;
    }
    case ColumnEncoding::kConstI64:
      if (reader.remaining() < 8) return corrupted("constant column truncated");
      column.base_ = static_cast<int64_t>(*reader.u64());
      break;
    case ColumnEncoding::kConstF64:
      if (reader.remaining() < 8) return corrupted("constant column truncated");
      column.constant_f64_ = *reader.f64();
      break;
    case ColumnEncoding::kPackedI64: {
      // 9 = 8-byte base + 1-byte width.
      if (reader.remaining() < 9) return corrupted("bit-packed column truncated");
      column.base_ = static_cast<int64_t>(*reader.u64());
      const uint8_t width = *reader.u8();
      if (width > 64) return corrupted("bit width " + std::to_string(width));
      column.width_ = width;
      // n × width bits, rounded up to bytes: 10 values of width 3 take 30 bits, so 4 bytes.
      // packed_bytes_ is kept so readers can bound their whole-word loads.
      KESA_ASSIGN_OR_RETURN(auto packed, reader.bytes(bitmap_bytes(uint64_t{n} * width)));
      column.body_ = packed.data();
      column.packed_bytes_ = packed.size();
      break;
    }
    case ColumnEncoding::kNone:
      break;
  }
  return reader.position() - start;
}

void ColumnarWriter::add_column(uint16_t field_id, std::span<const ColumnValue> entries) {
  Bytes& out = columns_;
  ++column_count_;
  const size_t n = entries.size();
  // The first present entry fixes the column's type and encoding. Present entries of another type
  // are written as 0 or kNoOrdinal, and their missing bit stays clear.
  auto first = std::find_if(entries.begin(), entries.end(),
                            [](const ColumnValue& v) { return !is_missing(v); });
  append_le<uint16_t>(out, field_id);
  // With no present entry, the column is written as kNone with count 0 and nothing after the
  // header, whatever n is.
  if (first == entries.end()) {
    out.push_back(static_cast<uint8_t>(ColumnEncoding::kNone));
    append_le<uint32_t>(out, 0);
    return;
  }

  // Statistics and the choice of encoding.
  uint32_t null_count = 0;
  // Starting at +inf and -inf lets the first present number replace both. A column with no numbers
  // (booleans, strings) keeps these values, but it writes no statistics.
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  // Integer bounds are kept exactly: as doubles, values beyond 2^53 lose precision and could not
  // size the packed range.
  int64_t int_min = std::numeric_limits<int64_t>::max();
  int64_t int_max = std::numeric_limits<int64_t>::min();
  bool all_equal = true;
  const ColumnValue& first_value = *first;
  for (const ColumnValue& v : entries) {
    if (is_missing(v)) {
      ++null_count;
      continue;
    }
    if (auto* i = std::get_if<int64_t>(&v)) {
      min = std::min(min, static_cast<double>(*i));
      max = std::max(max, static_cast<double>(*i));
      int_min = std::min(int_min, *i);
      int_max = std::max(int_max, *i);
      // Equality is tested only against the first present value. For doubles, !(a == b) makes a
      // NaN count as unequal, so such a column is stored plain.
      if (auto* f = std::get_if<int64_t>(&first_value); f && *f != *i) all_equal = false;
    } else if (auto* d = std::get_if<double>(&v)) {
      min = std::min(min, *d);
      max = std::max(max, *d);
      if (auto* f = std::get_if<double>(&first_value); f && !(*f == *d)) all_equal = false;
    }
  }

  ColumnEncoding encoding;
  unsigned width = 0;
  if (std::holds_alternative<bool>(first_value)) {
    encoding = ColumnEncoding::kBooleans;
  } else if (std::holds_alternative<double>(first_value)) {
    encoding = all_equal ? ColumnEncoding::kConstF64 : ColumnEncoding::kPlainF64;
  } else if (std::holds_alternative<int64_t>(first_value)) {
    if (all_equal) {
      encoding = ColumnEncoding::kConstI64;
    } else {
      // The subtraction is unsigned so it cannot overflow: int_min -5 and int_max 10 give range
      // 15, which needs a width of 4 bits.
      const uint64_t range = static_cast<uint64_t>(int_max) - static_cast<uint64_t>(int_min);
      width = static_cast<unsigned>(std::bit_width(range));
      const uint64_t packed_bytes = bitmap_bytes(uint64_t{n} * width);
      // Packing wins only when the width is at most 63 and the packed bytes plus the 9-byte base
      // and width are smaller than 8 bytes per value. For example, 100 values of width 4 give 50 +
      // 9 = 59 bytes against 800. A range needing all 64 bits always stays plain.
      encoding = width <= 63 && packed_bytes + 9 < 8 * uint64_t{n} ? ColumnEncoding::kPackedI64
                                                                    : ColumnEncoding::kPlainI64;
    }
  } else {
    // Any other first present value is a string.
    encoding = ColumnEncoding::kStrings;
  }

  out.push_back(static_cast<uint8_t>(encoding));
  append_le<uint32_t>(out, static_cast<uint32_t>(n));
  const size_t bitmap_at = out.size();
  // The bitmap is zeroed, then bit i % 8 of byte i / 8 is set for each missing entry, the layout
  // that has_value reads.
  out.resize(bitmap_at + bitmap_bytes(n), 0);
  for (size_t i = 0; i < n; ++i) {
    if (is_missing(entries[i])) out[bitmap_at + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  if (has_statistics(encoding)) {
    append_le<uint32_t>(out, null_count);
    append_f64(out, min);
    append_f64(out, max);
  }

  switch (encoding) {
    // One bit per document, set only for a present true; missing and non-boolean entries leave it
    // 0.
    case ColumnEncoding::kBooleans: {
      const size_t at = out.size();
      out.resize(at + bitmap_bytes(n), 0);
      for (size_t i = 0; i < n; ++i) {
        const bool* b = std::get_if<bool>(&entries[i]);
        if (b && *b) out[at + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      }
      break;
    }
    case ColumnEncoding::kConstF64:
      append_f64(out, std::get<double>(first_value));
      break;
    case ColumnEncoding::kPlainF64:
      for (const ColumnValue& v : entries) {
        // Missing slots still take 8 bytes, so document d's value always sits at byte offset 8 ×
        // d.
        const double* d = is_missing(v) ? nullptr : std::get_if<double>(&v);
        append_f64(out, d ? *d : 0.0);
      }
      break;
    case ColumnEncoding::kConstI64:
      append_le<int64_t>(out, std::get<int64_t>(first_value));
      break;
    case ColumnEncoding::kPlainI64:
      for (const ColumnValue& v : entries) {
        const int64_t* i = std::get_if<int64_t>(&v);
        append_le<int64_t>(out, i ? *i : 0);
      }
      break;
    case ColumnEncoding::kPackedI64: {
      // The body is the base (int_min), the width byte, then each value's offset from the base in
      // `width` bits, least significant first, starting at bit i × width.
      append_le<int64_t>(out, int_min);
      out.push_back(static_cast<uint8_t>(width));
      const size_t at = out.size();
      out.resize(at + bitmap_bytes(uint64_t{n} * width), 0);
      for (size_t i = 0; i < n; ++i) {
        const int64_t* v = std::get_if<int64_t>(&entries[i]);
        // Missing entries leave their bits zero, so their slot decodes as the base.
        if (!v || width == 0) continue;
        // Unsigned subtraction keeps the offset within [0, range] without signed overflow.
        const uint64_t offset = static_cast<uint64_t>(*v) - static_cast<uint64_t>(int_min);
        const uint64_t bit = uint64_t{i} * width;
        for (unsigned k = 0; k < width; ++k) {
          if ((offset >> k) & 1) {
            out[at + (bit + k) / 8] |= static_cast<uint8_t>(1u << ((bit + k) % 8));
          }
        }
      }
      break;
    }
    case ColumnEncoding::kStrings: {
      // The views refer to strings in `entries`, which stay alive for this call. Sorting and
      // deduplicating make ordinals follow byte order: entries "b", "a", "b" give the dictionary
      // "a", "b" and the ordinals 1, 0, 1.
      std::vector<std::string_view> terms;
      for (const ColumnValue& v : entries) {
        if (is_missing(v)) continue;
        if (auto* s = std::get_if<std::string>(&v)) terms.push_back(*s);
      }
      std::sort(terms.begin(), terms.end());
      terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
      append_le<uint32_t>(out, static_cast<uint32_t>(terms.size()));
      for (std::string_view term : terms) {
        // Each length fits 16 bits, because longer strings count as missing and are never added.
        append_le<uint16_t>(out, static_cast<uint16_t>(term.size()));
        out.insert(out.end(), term.begin(), term.end());
      }
      for (const ColumnValue& v : entries) {
        const std::string* s = is_missing(v) ? nullptr : std::get_if<std::string>(&v);
        uint32_t ordinal = kNoOrdinal;
        if (s) {
          // Every present string was added to `terms`, so lower_bound lands on its exact entry.
          ordinal = static_cast<uint32_t>(std::lower_bound(terms.begin(), terms.end(),
                                                           std::string_view(*s)) -
                                          terms.begin());
        }
        append_le<uint32_t>(out, ordinal);
      }
      break;
    }
    case ColumnEncoding::kNone:
      break;
  }
}

// The component is a 2-byte column count followed by the columns in the order they were added. The
// writer is reset afterwards, ready to build another component.
Bytes ColumnarWriter::finish() {
  Bytes out;
  out.reserve(2 + columns_.size());
  append_le<uint16_t>(out, column_count_);
  out.insert(out.end(), columns_.begin(), columns_.end());
  columns_.clear();
  column_count_ = 0;
  return out;
}

inline uint64_t Column::packed_bits(uint32_t doc) const {
  if (width_ == 0) return 0;
  const uint64_t bit = uint64_t{doc} * width_;
  // Width at most 56 means the bit offset within the first byte (at most 7) plus the width fits in
  // 64 bits. The byte bound keeps the 8-byte load inside the packed bytes; near their end, or
  // above 56 bits, read_bits gathers byte by byte.
  if (width_ <= 56 && bit / 8 + 8 <= packed_bytes_) {
    // One unaligned word holds the value whole: it starts within the word's first byte.
    return (load_le<uint64_t>(body_ + bit / 8) >> (bit % 8)) & ((uint64_t{1} << width_) - 1);
  }
  return read_bits(body_, bit, width_);
}

std::optional<int64_t> Column::get_i64(uint32_t doc) const {
  if (!has_value(doc)) return std::nullopt;
  switch (encoding_) {
    case ColumnEncoding::kPlainI64:
      return load_le<int64_t>(body_ + 8 * size_t{doc});
    case ColumnEncoding::kConstI64:
      return base_;
    case ColumnEncoding::kPackedI64:
      // The offset is added in unsigned arithmetic and cast back, undoing the writer's
      // subtraction: base -5 with offset 15 gives 10.
      return static_cast<int64_t>(static_cast<uint64_t>(base_) + packed_bits(doc));
    default:
      return std::nullopt;
  }
}

// `docs(i)` gives the document for slot i, so the encoding is chosen once for all n slots.
template <typename T, typename Docs>
bool Column::decode(Docs docs, size_t n, T* values) const {
  switch (encoding_) {
    case ColumnEncoding::kPlainI64:
      for (size_t i = 0; i < n; ++i) {
        values[i] = static_cast<T>(load_le<int64_t>(body_ + 8 * size_t{docs(i)}));
      }
      return true;
    case ColumnEncoding::kConstI64:
      std::fill(values, values + n, static_cast<T>(base_));
      return true;
    case ColumnEncoding::kPackedI64: {
      // The column's fields in locals: the stores to `values` could alias them otherwise.
      const uint8_t* body = body_;
      const unsigned width = width_;
      const auto base = static_cast<uint64_t>(base_);
      // The highest byte offset from which an 8-byte load stays inside the packed bytes: 20 packed
      // bytes give 12.
      const size_t whole_words = packed_bytes_ >= 8 ? packed_bytes_ - 8 : 0;  // last safe load
      // At width 64, 1 << 64 would be undefined, so the mask is all ones.
      const uint64_t mask = width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
      for (size_t i = 0; i < n; ++i) {
        const uint64_t bit = uint64_t{docs(i)} * width;
        const uint64_t bits =
            width <= 56 && packed_bytes_ >= 8 && bit / 8 <= whole_words
                ? (load_le<uint64_t>(body + bit / 8) >> (bit % 8)) & mask
                : (width == 0 ? 0 : read_bits(body, bit, width));
        values[i] = static_cast<T>(static_cast<int64_t>(base + bits));
      }
      return true;
    }
    case ColumnEncoding::kPlainF64:
      // if constexpr keeps the double path out of the int64_t instantiation, where a float column
      // returns false.
      if constexpr (std::is_same_v<T, double>) {
        for (size_t i = 0; i < n; ++i) values[i] = load_f64(body_ + 8 * size_t{docs(i)});
        return true;
      }
      return false;
    case ColumnEncoding::kConstF64:
      if constexpr (std::is_same_v<T, double>) {
        std::fill(values, values + n, constant_f64_);
        return true;
      }
      return false;
    default:
      return false;
  }
}

template <typename T>
void Column::read_run(const uint32_t* docs, size_t n, T* values, uint8_t* present) const {
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    // Presence is taken first; documents at or past value_count read as absent.
    present[i] = has_value(docs[i]);
    any |= present[i] != 0;
  }
  // Documents without a value decode document 0's entry (in range whenever one has a value).
  const auto doc_at = [&](size_t i) { return present[i] ? docs[i] : 0u; };
  // If no document has a value, or the encoding cannot be read as T (strings, booleans, floats for
  // int64_t), the whole run is reported absent and zero.
  if (!any || !decode<T>(doc_at, n, values)) {
    std::fill(present, present + n, uint8_t{0});
    std::fill(values, values + n, T{0});
    return;
  }
  // Absent slots decoded document 0's entry and are reset to 0, as the run contract states.
  for (size_t i = 0; i < n; ++i) {
    if (!present[i]) values[i] = 0;
  }
}

template <typename T>
uint64_t Column::read_block(uint32_t first, size_t n, T* values) const {
  // m counts the documents inside the column: with value_count 100, first 80 and n 64, m is 20,
  // and slots 20..63 are zeroed here.
  const size_t m = first < value_count_ ? std::min<size_t>(n, value_count_ - first) : 0;
  std::fill(values + m, values + n, T{0});
  // The fast path requires the last value's start byte to allow a full 8-byte load within the
  // packed bytes, checked once for the whole block.
  if (m > 0 && encoding_ == ColumnEncoding::kPackedI64 && width_ > 0 && width_ <= 56 &&
      packed_bytes_ >= 8 && (uint64_t{first} + m - 1) * width_ / 8 <= packed_bytes_ - 8) {
    // Consecutive packed values, each within one unaligned word that lies inside the packed
    // bytes: the bounds are checked once for the block, and the bit position steps by width.
    const uint8_t* body = body_;
    const unsigned width = width_;
    const uint64_t mask = (uint64_t{1} << width) - 1;
    const auto base = static_cast<uint64_t>(base_);
    uint64_t bit = uint64_t{first} * width;
    for (size_t i = 0; i < m; ++i, bit += width) {
      const uint64_t bits = (load_le<uint64_t>(body + bit / 8) >> (bit % 8)) & mask;
      values[i] = static_cast<T>(static_cast<int64_t>(base + bits));
    }
    // Present bits are the complement of the missing bits, limited to the low m bits, so bits
    // m..63 stay clear.
    return ~missing_bits(first, m) & low_bits(m);
  }
  const auto doc_at = [first](size_t i) { return first + static_cast<uint32_t>(i); };
  // Other encodings go through decode over consecutive documents; an encoding decode cannot read
  // gives zero values and no present bits.
  if (m == 0 || !decode<T>(doc_at, m, values)) {
    std::fill(values, values + m, T{0});
    return 0;
  }
  return ~missing_bits(first, m) & low_bits(m);
}

uint64_t Column::missing_bits(uint32_t first, size_t n) const {
  // A whole aligned word of the bitmap in one load, the common case of a range read.
  if ((first & 7) == 0 && n == 64 && size_t{first} / 8 + 8 <= bitmap_bytes(value_count_)) {
    return load_le<uint64_t>(missing_ + first / 8);
  }
  // Otherwise the bits are gathered from `first` with read_bits.
  return read_bits(missing_, first, static_cast<unsigned>(n));
}

void Column::get_i64_run(const uint32_t* docs, size_t n, int64_t* values,
                         uint8_t* present) const {
  read_run(docs, n, values, present);
}

void Column::get_f64_run(const uint32_t* docs, size_t n, double* values,
                         uint8_t* present) const {
  read_run(docs, n, values, present);
}

uint64_t Column::get_i64_block(uint32_t first, size_t n, int64_t* values) const {
  return read_block(first, n, values);
}

uint64_t Column::get_f64_block(uint32_t first, size_t n, double* values) const {
  return read_block(first, n, values);
}

std::optional<double> Column::get_f64(uint32_t doc) const {
  if (!has_value(doc)) return std::nullopt;
  switch (encoding_) {
    case ColumnEncoding::kPlainF64:
      return load_f64(body_ + 8 * size_t{doc});
    case ColumnEncoding::kConstF64:
      return constant_f64_;
    default:
      return std::nullopt;
  }
}

std::optional<bool> Column::get_bool(uint32_t doc) const {
  if (encoding_ != ColumnEncoding::kBooleans || !has_value(doc)) return std::nullopt;
  // Bit doc % 8 of byte doc / 8 of the body, the layout the writer uses for true values.
  return ((body_[doc >> 3] >> (doc & 7)) & 1) != 0;
}

std::optional<uint32_t> Column::get_ordinal(uint32_t doc) const {
  if (encoding_ != ColumnEncoding::kStrings || !has_value(doc)) return std::nullopt;
  // Ordinals take 4 bytes each, so document d's ordinal is at byte 4 × d.
  const uint32_t ordinal = load_le<uint32_t>(body_ + 4 * size_t{doc});
  // A corrupt ordinal past the dictionary reads as no value rather than out of bounds.
  if (ordinal >= dictionary_.size()) return std::nullopt;
  return ordinal;
}

void Column::get_ordinal_run(const uint32_t* docs, size_t n, uint32_t* ordinals) const {
  // A column that is not a string column has no ordinals: every slot gets kNoOrdinal.
  if (encoding_ != ColumnEncoding::kStrings) {
    std::fill(ordinals, ordinals + n, kNoOrdinal);
    return;
  }
  const size_t size = dictionary_.size();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t doc = docs[i];
    const uint32_t ordinal =
        has_value(doc) ? load_le<uint32_t>(body_ + 4 * size_t{doc}) : kNoOrdinal;
    // The same dictionary-size check as get_ordinal.
    ordinals[i] = ordinal < size ? ordinal : kNoOrdinal;
  }
}

uint64_t Column::get_ordinal_block(uint32_t first, size_t n, uint32_t* ordinals) const {
  const size_t m = first < value_count_ ? std::min<size_t>(n, value_count_ - first) : 0;
  // Slots past the column's end get kNoOrdinal and no present bit.
  std::fill(ordinals + m, ordinals + n, kNoOrdinal);
  if (encoding_ != ColumnEncoding::kStrings || m == 0) {
    std::fill(ordinals, ordinals + m, kNoOrdinal);
    return 0;
  }
  uint64_t present = ~missing_bits(first, m) & low_bits(m);
  const size_t size = dictionary_.size();
  for (size_t i = 0; i < m; ++i) {
    const uint32_t ordinal = load_le<uint32_t>(body_ + 4 * (size_t{first} + i));
    const bool valid = ((present >> i) & 1) != 0 && ordinal < size;
    ordinals[i] = valid ? ordinal : kNoOrdinal;
    // An ordinal outside the dictionary also loses its present bit, so a set bit always means its
    // slot holds a dictionary ordinal.
    if (!valid) present &= ~(uint64_t{1} << i);
  }
  return present;
}

uint32_t Column::count_values(uint32_t first, uint32_t end) const {
  // `end` is clamped to the column; ranges past it count nothing.
  end = std::min(end, value_count_);
  if (first >= end) return 0;
  uint32_t missing = 0;
  uint32_t doc = first;
  // The range is counted in four steps: single bits up to a byte boundary, 64-bit words, bytes,
  // then the remaining bits. With first 3 and end 150 that is bits 3..7, words 8..71 and 72..135,
  // byte 136..143, and bits 144..149.
  for (; doc < end && (doc & 7) != 0; ++doc) missing += (missing_[doc >> 3] >> (doc & 7)) & 1;
  for (; end - doc >= 64; doc += 64) {
    missing += static_cast<uint32_t>(std::popcount(load_le<uint64_t>(missing_ + (doc >> 3))));
  }
  for (; end - doc >= 8; doc += 8) {
    missing += static_cast<uint32_t>(std::popcount(missing_[doc >> 3]));
  }
  for (; doc < end; ++doc) missing += (missing_[doc >> 3] >> (doc & 7)) & 1;
  // Present documents = the span length minus the missing ones.
  return (end - first) - missing;
}

std::optional<std::string_view> Column::get_string(uint32_t doc) const {
  auto ordinal = get_ordinal(doc);
  if (!ordinal) return std::nullopt;
  return dictionary_[*ordinal];
}

std::optional<Value> Column::value(uint32_t doc) const {
  switch (encoding_) {
    case ColumnEncoding::kStrings:
      // The dictionary term is copied into a string that the returned Value owns.
      if (auto text = get_string(doc)) return Value(std::string(*text));
      return std::nullopt;
    case ColumnEncoding::kPlainI64:
    case ColumnEncoding::kConstI64:
    case ColumnEncoding::kPackedI64:
      if (auto number = get_i64(doc)) return Value(*number);
      return std::nullopt;
    case ColumnEncoding::kPlainF64:
    case ColumnEncoding::kConstF64:
      if (auto number = get_f64(doc)) return Value(*number);
      return std::nullopt;
    case ColumnEncoding::kBooleans:
      if (auto flag = get_bool(doc)) return Value(*flag);
      return std::nullopt;
    case ColumnEncoding::kNone:
      return std::nullopt;
  }
  return std::nullopt;
}

Result<ColumnarReader> ColumnarReader::open(std::span<const uint8_t> component) {
  ColumnarReader reader;
  reader.component_ = component;
  ByteReader bytes(component);
  if (bytes.remaining() < 2) return corrupted("component too short");
  const uint16_t count = *bytes.u16();
  // Each column needs at least 7 header bytes, so the reservation is capped by component.size() /
  // 7 and a corrupt count cannot force a huge allocation.
  reader.ranges_.reserve(std::min<size_t>(count, component.size() / kColumnHeaderBytes));
  for (uint16_t i = 0; i < count; ++i) {
    Column column;
    // `bytes` is passed by value, so parse_column advances its own copy; skip then moves this
    // reader past the column.
    KESA_ASSIGN_OR_RETURN(size_t length, parse_column(bytes, column, false));
    // The position is read before the skip, so it is the column's start.
    reader.ranges_.push_back(ColumnRange{column.field_id_, bytes.position(), length});
    KESA_TRY(bytes.skip(length));
  }
  return reader;
}

Result<std::optional<Column>> ColumnarReader::column(uint16_t field_id) const {
  // A linear scan over the ranges; the first range with a matching field id is used.
  for (const ColumnRange& range : ranges_) {
    if (range.field_id != field_id) continue;
    Column column;
    ByteReader bytes(component_.subspan(range.offset, range.length));
    // The range was already checked in open; this parse builds the dictionary table.
    KESA_TRY(parse_column(bytes, column, true));
    return std::optional<Column>(std::move(column));
  }
  // A field without a column gives an empty optional, not an error.
  return std::optional<Column>();
}

}  // namespace kesa
