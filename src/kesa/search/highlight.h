// Highlighting: the fragments of a hit's stored text fields that hold the terms its query
// searched for, with those terms wrapped in tags. Offsets are not stored, so the stored text is
// analysed again with the field's analyzer; the work happens only for a hit whose "highlight" is
// read. Fragments start and end at token or text boundaries, so a UTF-8 character is never cut.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kesa/core/value.h"
#include "kesa/query/query.h"
#include "kesa/scoring/search_snapshot.h"

namespace kesa {

// What a request's "highlight" asks for.
struct HighlightRequest {
  std::vector<std::string> fields;
  std::string pre_tag = "<em>";
  std::string post_tag = "</em>";
  uint64_t fragment_size = 100;       // in characters
  uint64_t number_of_fragments = 5;   // 0: the whole text, highlighted
  bool html_encoder = false;          // escape the text (not the tags) for HTML
};

// {field: [fragments]} for the fields of `request` whose text in `source` (the hit's whole stored
// document) holds a term of `query`; fields without one are left out.
Value highlight_document(const HighlightRequest& request, const Query& query,
                         const SearchSnapshot& snapshot, const Value& source);

}  // namespace kesa
