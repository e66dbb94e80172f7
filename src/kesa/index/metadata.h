// The index metadata blob stored with every commit: a 32-bit length, the mapping JSON (with
// "settings": {"analysis": ...} when the index has analysis settings), then the deletion sets.
// Older files may hold a bare mapping JSON (first byte "{") or nothing at all.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kesa/core/codec.h"
#include "kesa/core/result.h"
#include "kesa/scoring/live_docs.h"

namespace kesa {

struct IndexMetadata {
  std::optional<std::string> mapping_json;  // nullopt: no mapping stored
  DeletionSet deletions;
};

Bytes encode_index_metadata(std::string_view mapping_json, const DeletionSet& deletions);

// IndexCorrupted when the length prefix points past the end or the deletion sets are damaged.
Result<IndexMetadata> decode_index_metadata(std::span<const uint8_t> blob);

}  // namespace kesa
