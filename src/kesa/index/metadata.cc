/*
 * Writes and reads the metadata blob. Encoding always writes the length-prefixed form. Decoding
 * also accepts a bare JSON blob, and a blob under 4 bytes, which gives no mapping and empty
 * deletion sets.
 */
#include "kesa/index/metadata.h"

namespace kesa {

Bytes encode_index_metadata(std::string_view mapping_json, const DeletionSet& deletions) {
  Bytes blob;
  blob.reserve(4 + mapping_json.size() + 4);
  append_le<uint32_t>(blob, static_cast<uint32_t>(mapping_json.size()));
  blob.insert(blob.end(), mapping_json.begin(), mapping_json.end());
  deletions.serialize(blob);
  return blob;
}

Result<IndexMetadata> decode_index_metadata(std::span<const uint8_t> blob) {
  IndexMetadata metadata;
  if (!blob.empty() && blob[0] == '{') {
    metadata.mapping_json.emplace(reinterpret_cast<const char*>(blob.data()), blob.size());
    return metadata;
  }
  if (blob.size() < 4) return metadata;
  const uint32_t length = load_le<uint32_t>(blob.data());
  // The check uses size minus 4, which cannot underflow because size is at least 4 here, so a huge
  // length cannot wrap; e.g. a 10-byte blob allows a length of at most 6.
  if (length > blob.size() - 4) {
    return Error::index_corrupted("metadata mapping length " + std::to_string(length) +
                                  " exceeds the " + std::to_string(blob.size() - 4) +
                                  " bytes that follow it");
  }
  metadata.mapping_json.emplace(reinterpret_cast<const char*>(blob.data() + 4), length);
  KESA_ASSIGN_OR_RETURN(metadata.deletions, DeletionSet::deserialize(blob.subspan(4 + length)));
  return metadata;
}

}  // namespace kesa
