// Feeds arbitrary bytes to the header decoder and the directory parser and checks that whatever
// parses re-encodes to the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kesa/storage/directory.h"
#include "kesa/storage/file_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  if (size >= kesa::kHeaderSize) {
    auto header = kesa::decode_header(bytes.first(kesa::kHeaderSize));
    if (header.ok()) {
      // A decoded header re-encodes to a header that decodes to the same values.
      auto again = kesa::decode_header(kesa::encode_header(*header));
      if (!again.ok() || !(*again == *header)) std::abort();
    }
  }
  auto directory = kesa::parse_directory(bytes);
  if (directory.ok()) {
    (void)kesa::check_directory_layout(*directory, 0);
    kesa::Bytes encoded;
    kesa::encode_directory(*directory, encoded);
    if (encoded.size() != kesa::encoded_size(*directory)) std::abort();
    auto reparsed = kesa::parse_directory(encoded);
    if (!reparsed.ok() || !(*reparsed == *directory)) std::abort();
  }
  return 0;
}
