// The analysis chain: character filters, one tokenizer, token filters, applied in that order.
// Components are immutable once built and owned by exactly one Analyzer; an Analyzer is
// read-only after construction, so one instance is shared by every indexing and search thread.
// analyze() is reentrant: its working data (filtered text, corrections, tokens) is local.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kesa/analysis/token.h"

namespace kesa {

// Rewrites text before tokenization and reports how its output offsets map back to its input.
class CharFilter {
 public:
  virtual ~CharFilter() = default;
  // Writes the rewritten `text` to `out` (replacing its contents) and appends this filter's
  // corrections, in increasing offset order, to `corrections`.
  virtual void rewrite(std::string_view text, std::string& out,
                       OffsetCorrections& corrections) const = 0;
};

// Splits text into tokens. Appended tokens continue the positions of `tokens` (see
// next_position); offsets are byte offsets into `text`.
class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  virtual void tokenize(std::string_view text, TokenList& tokens) const = 0;
};

// Rewrites a token list in place: may replace, remove, add or reorder tokens.
class TokenFilter {
 public:
  virtual ~TokenFilter() = default;
  virtual void apply(TokenList& tokens) const = 0;
};

// The position of the first token a tokenizer appends to `tokens`: one past the last token's
// position, or 0 for an empty list.
inline uint32_t next_position(const TokenList& tokens) {
  return tokens.empty() ? 0 : tokens.back().position + 1;
}

// Maps token offsets in the character-filtered text back to the original text of
// `input_length` bytes. For each offset the last correction (in list order) whose offset is at
// or before it supplies the delta. An offset inside text a filter inserted has no exact source
// and can land past the original text or before the token's start; results are clamped to
// the original text and the start to the end, so offsets always address valid input bytes.
void correct_offsets(const OffsetCorrections& corrections, uint64_t input_length,
                     TokenList& tokens);

class Analyzer {
 public:
  Analyzer(std::string name, std::vector<std::unique_ptr<const CharFilter>> char_filters,
           std::unique_ptr<const Tokenizer> tokenizer,
           std::vector<std::unique_ptr<const TokenFilter>> filters);

  const std::string& name() const { return name_; }

  // Analyzes `text` into tokens. Never fails; invalid UTF-8 is read as U+FFFD per bad sequence.
  TokenList analyze(std::string_view text) const;
  // The same into `tokens` (cleared first), so a caller can reuse the list's storage.
  void analyze(std::string_view text, TokenList& tokens) const;

 private:
  std::string name_;
  std::vector<std::unique_ptr<const CharFilter>> char_filters_;
  std::unique_ptr<const Tokenizer> tokenizer_;
  std::vector<std::unique_ptr<const TokenFilter>> filters_;
};

}  // namespace kesa
