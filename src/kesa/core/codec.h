// Little-endian fixed-width integers and unsigned LEB128 varints: the integer encodings of the
// index file. Encoders append to a byte buffer; decoders read from raw memory the caller has
// already bounds-checked (ByteReader does that for untrusted bytes).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kesa {

using Bytes = std::vector<uint8_t>;

static_assert(std::endian::native == std::endian::little, "kesa assumes a little-endian host");

template <typename T>
inline T load_le(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

template <typename T>
inline void store_le(uint8_t* p, T value) {
  std::memcpy(p, &value, sizeof(T));
}

template <typename T>
inline void append_le(Bytes& out, T value) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  store_le(out.data() + at, value);
}

inline double load_f64(const uint8_t* p) { return std::bit_cast<double>(load_le<uint64_t>(p)); }
inline void append_f64(Bytes& out, double value) {
  append_le<uint64_t>(out, std::bit_cast<uint64_t>(value));
}

// Largest encoded size of a 64-bit varint.
inline constexpr size_t kMaxVarintBytes = 10;

inline size_t varint_size(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

inline void append_varint(Bytes& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// Decodes one varint from [p, end). Returns the number of bytes consumed, or 0 when the input
// ends inside the varint or the value does not fit 64 bits.
inline size_t decode_varint(const uint8_t* p, const uint8_t* end, uint64_t& value) {
  uint64_t result = 0;
  unsigned shift = 0;
  for (const uint8_t* q = p; q < end && shift < 64; ++q, shift += 7) {
    const uint64_t byte = *q;
    if (shift == 63 && (byte & 0x7E) != 0) return 0;  // bits beyond 64
    result |= (byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      value = result;
      return static_cast<size_t>(q - p) + 1;
    }
  }
  return 0;
}

}  // namespace kesa
