// Bounded reader over untrusted bytes (index files). Every read checks the remaining length
// first and fails with an IndexCorrupted error instead of reading past the end; counts read from
// the bytes can be checked against remaining() before anything is allocated for them.
// Does not own the bytes. Cheap to copy.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kesa/core/codec.h"
#include "kesa/core/result.h"

namespace kesa {

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t size() const { return size_; }
  size_t position() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  bool at_end() const { return pos_ == size_; }
  const uint8_t* current() const { return data_ + pos_; }

  Result<uint8_t> u8() { return fixed<uint8_t>(); }
  Result<uint16_t> u16() { return fixed<uint16_t>(); }
  Result<uint32_t> u32() { return fixed<uint32_t>(); }
  Result<uint64_t> u64() { return fixed<uint64_t>(); }
  Result<double> f64() {
    KESA_ASSIGN_OR_RETURN(uint64_t bits, fixed<uint64_t>());
    return std::bit_cast<double>(bits);
  }

  Result<uint64_t> varint() {
    uint64_t value = 0;
    const size_t used = decode_varint(data_ + pos_, data_ + size_, value);
    if (used == 0) {
      return Error::index_corrupted("invalid varint at offset " + std::to_string(pos_));
    }
    pos_ += used;
    return value;
  }

  // The next `n` bytes, without copying.
  Result<std::span<const uint8_t>> bytes(uint64_t n) {
    KESA_TRY(need(n));
    std::span<const uint8_t> out(data_ + pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }

  Result<std::string_view> string_view(uint64_t n) {
    KESA_ASSIGN_OR_RETURN(auto span, bytes(n));
    return std::string_view(reinterpret_cast<const char*>(span.data()), span.size());
  }

  Result<void> skip(uint64_t n) {
    KESA_TRY(need(n));
    pos_ += static_cast<size_t>(n);
    return {};
  }

  // Fails unless at least `n` bytes remain.
  Result<void> need(uint64_t n) const {
    if (n > remaining()) {
      return Error::index_corrupted("unexpected end of data at offset " + std::to_string(pos_) +
                                    ": need " + std::to_string(n) + " bytes, " +
                                    std::to_string(remaining()) + " remain");
    }
    return {};
  }

  // A reader over the next `n` bytes; this reader moves past them.
  Result<ByteReader> sub_reader(uint64_t n) {
    KESA_ASSIGN_OR_RETURN(auto span, bytes(n));
    return ByteReader(span);
  }

 private:
  template <typename T>
  Result<T> fixed() {
    KESA_TRY(need(sizeof(T)));
    const T value = load_le<T>(data_ + pos_);
    pos_ += sizeof(T);
    return value;
  }

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
};

}  // namespace kesa
