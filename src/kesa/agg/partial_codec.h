// Small pieces shared by the byte forms of aggregation partials (see BucketedAggregator::encode):
// lengths and counts as varints, strings as a length and bytes. Readers check a count against
// the bytes that remain before anything is allocated for it, so a malformed blob costs at most
// its own size.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>
#include <string>
#include <string_view>

#include "kesa/core/byte_reader.h"
#include "kesa/core/codec.h"
#include "kesa/core/result.h"

namespace kesa {

inline Error malformed_partial(const std::string& what) {
  return Error::invalid_query("malformed aggregation partials: " + what);
}

// A count of items that take at least `min_bytes` each.
inline Result<uint64_t> read_count(ByteReader& in, uint64_t min_bytes) {
  KESA_ASSIGN_OR_RETURN(const uint64_t n, in.varint());
  if (min_bytes > 0 && n > in.remaining() / min_bytes) {
    return malformed_partial("count " + std::to_string(n) + " exceeds the bytes left");
  }
  return n;
}

inline void append_string(Bytes& out, std::string_view text) {
  append_varint(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

inline Result<std::string_view> read_string(ByteReader& in) {
  KESA_ASSIGN_OR_RETURN(const uint64_t n, in.varint());
  return in.string_view(n);
}

template <typename T>
void append_u32s(Bytes& out, const std::vector<T>& values) {
  append_varint(out, values.size());
  for (T v : values) append_varint(out, v);
}

template <typename T>
Result<std::vector<T>> read_u32s(ByteReader& in) {
  KESA_ASSIGN_OR_RETURN(const uint64_t n, read_count(in, 1));
  std::vector<T> values(n);
  for (T& v : values) {
    KESA_ASSIGN_OR_RETURN(const uint64_t x, in.varint());
    if (x > std::numeric_limits<T>::max()) return malformed_partial("count out of range");
    v = static_cast<T>(x);
  }
  return values;
}

}  // namespace kesa
