// Weights of the span queries, which match on term positions: span_term (a term's documents),
// span_near (terms within a slop of each other, in order or not), span_not (include's documents
// that exclude does not match). Every match scores 1.0. Positions come from positional posting
// lists, so fields without them (keyword, ip) match nothing. Weights are immutable and shared by
// the threads that score segments; scorers and their position buffers belong to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kesa/core/result.h"
#include "kesa/scoring/weight.h"
#include "kesa/segment/postings.h"

namespace kesa {

// One positional cursor per term, in the order of `terms`, none of them moved yet. nullopt when
// the segment lacks the field or some term has no positional postings there (absent term or a
// field without positions). Errors are IndexCorrupted.
Result<std::optional<std::vector<PositionalPostingCursor>>> open_positional_cursors(
    const SegmentReader& segment, const std::string& field, std::span<const std::string> terms);

// Puts every cursor on the first document, at least `doc`, that all of them hold. cursors[0]
// leads and must already sit on `doc`; when another cursor lands beyond, the lead follows it
// and the alignment starts over. NO_MORE_DOCS as soon as any cursor is exhausted.
uint32_t align_cursors(std::span<PositionalPostingCursor> cursors, uint32_t doc);

// The first corruption any cursor met, or success.
Result<void> cursors_status(std::span<const PositionalPostingCursor> cursors);

std::unique_ptr<Weight> make_span_term_weight(std::string field, std::string term);
// terms must not be empty.
std::unique_ptr<Weight> make_span_near_weight(std::string field, std::vector<std::string> terms,
                                              uint32_t slop, bool in_order);
std::unique_ptr<Weight> make_span_not_weight(std::unique_ptr<Weight> include,
                                             std::unique_ptr<Weight> exclude);

// The position tests of span_near over one document's positions, one list per term in query
// order (each ascending). In order: for each position s of the first term, every later term
// takes its first position beyond the previous term's; the gaps between them must sum to at most
// slop. Unordered: the window spanned by one current position per term must fit terms + slop
// positions, the term holding the smallest position stepping forward until it does. `pointers`
// is scratch space of one entry per term, so that the per-document test does not allocate.
bool span_near_in_order(std::span<const std::span<const uint32_t>> positions, uint32_t slop,
                        std::span<size_t> pointers);
bool span_near_unordered(std::span<const std::span<const uint32_t>> positions, uint32_t slop,
                         std::span<size_t> pointers);

}  // namespace kesa
