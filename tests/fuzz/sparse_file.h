// The input format of index_file_fuzzer: an index file is mostly zero padding (every directory
// takes a 256 KiB block), so inputs hold only its non-zero runs and mutations land on bytes that
// mean something. Layout: u8 block count (the file is the header plus that many blocks, at most
// kMaxBlocks), then patches of u32 offset (taken modulo the file size), u16 length, the bytes
// (cut at the file's end). A truncated last patch is ignored.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kesa/core/codec.h"
#include "kesa/storage/file_header.h"

namespace kesa::fuzzing {

inline constexpr uint32_t kMaxBlocks = 16;

inline Bytes expand_sparse_file(std::span<const uint8_t> input) {
  if (input.empty()) return {};
  const uint32_t blocks = std::min<uint32_t>(input[0], kMaxBlocks);
  Bytes file(kHeaderSize + size_t{blocks} * kBlockSize, 0);
  size_t at = 1;
  while (at + 6 <= input.size()) {
    const uint32_t offset = load_le<uint32_t>(input.data() + at) % file.size();
    const uint16_t length = load_le<uint16_t>(input.data() + at + 4);
    at += 6;
    const size_t n = std::min({size_t{length}, input.size() - at, file.size() - offset});
    std::copy_n(input.data() + at, n, file.data() + offset);
    at += length;
  }
  return file;
}

// The inverse for a real file (at most kMaxBlocks blocks): its non-zero runs, joined across
// gaps shorter than a patch's own overhead.
inline Bytes compact_sparse_file(std::span<const uint8_t> file) {
  Bytes out;
  const size_t blocks = file.size() > kHeaderSize ? (file.size() - kHeaderSize) / kBlockSize : 0;
  out.push_back(static_cast<uint8_t>(std::min<size_t>(blocks, kMaxBlocks)));
  size_t i = 0;
  while (i < file.size()) {
    if (file[i] == 0) {
      ++i;
      continue;
    }
    size_t end = i;
    size_t last_nonzero = i;
    while (end < file.size() && end - i < 65535) {
      if (file[end] != 0) {
        last_nonzero = end;
      } else if (end - last_nonzero > 8) {
        break;
      }
      ++end;
    }
    end = last_nonzero + 1;
    append_le<uint32_t>(out, static_cast<uint32_t>(i));
    append_le<uint16_t>(out, static_cast<uint16_t>(end - i));
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(i),
               file.begin() + static_cast<std::ptrdiff_t>(end));
    i = end;
  }
  return out;
}

}  // namespace kesa::fuzzing
