#include "kesa/analysis/analyzer.h"

#include <algorithm>
#include <utility>

namespace kesa {

namespace {

// The delta of the last correction in list order whose offset is <= `offset`.
int64_t delta_at(const OffsetCorrections& corrections, bool sorted, uint64_t offset) {
  if (sorted) {
    // In a non-decreasing list the last qualifying pair is the one just before upper_bound.
    auto it = std::upper_bound(
        corrections.begin(), corrections.end(), offset,
        [](uint64_t value, const OffsetCorrection& c) { return value < c.offset; });
    return it == corrections.begin() ? 0 : std::prev(it)->delta;
  }
  for (auto it = corrections.rbegin(); it != corrections.rend(); ++it) {
    if (it->offset <= offset) return it->delta;
  }
  return 0;
}

uint64_t shifted(uint64_t offset, int64_t delta, uint64_t input_length) {
  const int64_t moved = static_cast<int64_t>(offset) + delta;
  if (moved < 0) return 0;
  return std::min(static_cast<uint64_t>(moved), input_length);
}

}  // namespace

void correct_offsets(const OffsetCorrections& corrections, uint64_t input_length,
                     TokenList& tokens) {
  if (corrections.empty()) return;
  // One filter's corrections are sorted; a chain of filters concatenates lists that each restart
  // at low offsets, and then only a backward scan finds the last qualifying pair.
  const bool sorted = std::is_sorted(
      corrections.begin(), corrections.end(),
      [](const OffsetCorrection& a, const OffsetCorrection& b) { return a.offset < b.offset; });
  for (Token& token : tokens) {
    const uint64_t start = token.start_offset;
    const uint64_t end = token.end_offset;
    token.end_offset = shifted(end, delta_at(corrections, sorted, end), input_length);
    token.start_offset = std::min(
        shifted(start, delta_at(corrections, sorted, start), input_length), token.end_offset);
  }
}

Analyzer::Analyzer(std::string name, std::vector<std::unique_ptr<const CharFilter>> char_filters,
                   std::unique_ptr<const Tokenizer> tokenizer,
                   std::vector<std::unique_ptr<const TokenFilter>> filters)
    : name_(std::move(name)),
      char_filters_(std::move(char_filters)),
      tokenizer_(std::move(tokenizer)),
      filters_(std::move(filters)) {}

TokenList Analyzer::analyze(std::string_view text) const {
  TokenList tokens;
  analyze(text, tokens);
  return tokens;
}

void Analyzer::analyze(std::string_view text, TokenList& tokens) const {
  tokens.clear();
  if (char_filters_.empty()) {
    tokenizer_->tokenize(text, tokens);
  } else {
    std::string current(text);
    std::string next;
    OffsetCorrections corrections;
    for (const auto& filter : char_filters_) {
      filter->rewrite(current, next, corrections);
      current.swap(next);
    }
    tokenizer_->tokenize(current, tokens);
    correct_offsets(corrections, text.size(), tokens);
  }
  for (const auto& filter : filters_) filter->apply(tokens);
}

}  // namespace kesa
