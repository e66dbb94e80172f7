/*
 * Implements the tokenizers declared alongside it, each appending tokens for one UTF-8 text to a
 * TokenList with positions that continue from next_position(tokens). The whitespace and letter
 * tokenizers share tokenize_runs, which emits maximal runs of kept characters. The pattern
 * tokenizer emits the pieces between regex matches. The n-gram tokenizers first split the text
 * into chunks with for_each_chunk, then cut grams using per-character byte offsets. The path
 * hierarchy tokenizer emits each separator-terminated prefix and then the whole text.
 */
#include "kesa/analysis/tokenizer.h"

#include <re2/re2.h>

#include <algorithm>
#include <string>

#include "kesa/analysis/regex.h"
#include "kesa/analysis/unicode.h"

namespace kesa {

namespace {

// Emits the maximal runs of characters for which keep(c) holds.
template <typename Keep>
void tokenize_runs(std::string_view text, TokenList& tokens, Keep keep) {
  uint32_t position = next_position(tokens);
  size_t run_start = 0;
  bool in_run = false;
  for (size_t pos = 0; pos < text.size();) {
    const size_t char_start = pos;
    // next_char advances pos past the decoded character, so char_start..pos spans its bytes.
    const bool kept = keep(next_char(text, pos));
    if (kept && !in_run) {
      run_start = char_start;
      in_run = true;
    } else if (!kept && in_run) {
      // A run ends at the first rejected character, so the token covers [run_start, char_start);
      // for "ab cd" with the whitespace test this emits "ab" at 0..2.
      tokens.push_back(Token{std::string(text.substr(run_start, char_start - run_start)),
                             run_start, char_start, position++});
      in_run = false;
    }
  }
  // A run still open at the end of the text reaches text.size(); in "ab cd" that is "cd" at 3..5.
  if (in_run) {
    tokens.push_back(Token{std::string(text.substr(run_start)), run_start, text.size(),
                           position++});
  }
}

class WhitespaceTokenizer final : public Tokenizer {
 public:
  void tokenize(std::string_view text, TokenList& tokens) const override {
    tokenize_runs(text, tokens, [](char32_t c) { return !is_white_space(c); });
  }
};

class LetterTokenizer final : public Tokenizer {
 public:
  void tokenize(std::string_view text, TokenList& tokens) const override {
    tokenize_runs(text, tokens, [](char32_t c) { return is_alphabetic(c); });
  }
};

class KeywordTokenizer final : public Tokenizer {
 public:
  void tokenize(std::string_view text, TokenList& tokens) const override {
    // Empty text yields no token rather than an empty one.
    if (text.empty()) return;
    tokens.push_back(Token{std::string(text), 0, text.size(), next_position(tokens)});
  }
};

class PatternTokenizer final : public Tokenizer {
 public:
  explicit PatternTokenizer(std::unique_ptr<const re2::RE2> pattern)
      : pattern_(std::move(pattern)) {}

  void tokenize(std::string_view text, TokenList& tokens) const override {
    uint32_t position = next_position(tokens);
    size_t piece_start = 0;
    // Matches act as separators. For "a,,b" with pattern "," the pieces are "a" at 0..1 and "b" at
    // 3..4; the empty piece between the commas is skipped.
    for_each_match(*pattern_, text, [&](size_t match_start, size_t match_end) {
      if (match_start > piece_start) {
        tokens.push_back(Token{std::string(text.substr(piece_start, match_start - piece_start)),
                               piece_start, match_start, position++});
      }
      piece_start = match_end;
    });
    // A trailing piece exists only when the last match ends before the text does; text ending in a
    // separator adds nothing more.
    if (piece_start < text.size()) {
      tokens.push_back(Token{std::string(text.substr(piece_start)), piece_start, text.size(),
                             position++});
    }
  }

 private:
  std::unique_ptr<const re2::RE2> pattern_;
};

// Splits the text into chunks (maximal runs of token_chars characters, or the whole text) and
// hands each chunk with its character start offsets (plus the end offset) to emit_chunk.
template <typename EmitChunk>
void for_each_chunk(std::string_view text, uint8_t classes, EmitChunk&& emit_chunk) {
  // Holds the byte start of each kept character of the current chunk. Before emitting, the chunk's
  // end offset is appended, giving chars + 1 entries, so a gram of k characters starting at
  // character s spans offsets[s]..offsets[s + k].
  std::vector<size_t> offsets;
  for (size_t pos = 0; pos < text.size();) {
    const size_t char_start = pos;
    const char32_t c = next_char(text, pos);
    // With classes 0 every character is kept, so the whole text becomes one chunk.
    if (classes == 0 || in_token_chars(c, classes)) {
      offsets.push_back(char_start);
      continue;
    }
    // A rejected character closes the open chunk, and its own start becomes the chunk's end
    // offset; rejected characters with no chunk open are skipped.
    if (!offsets.empty()) {
      offsets.push_back(char_start);
      emit_chunk(offsets);
      offsets.clear();
    }
  }
  if (!offsets.empty()) {
    offsets.push_back(text.size());
    emit_chunk(offsets);
  }
}

class NgramTokenizer final : public Tokenizer {
 public:
  // min_gram is raised to at least 1 so no empty grams appear. A max_gram of 0 makes largest 0, so
  // the size loop never runs.
  NgramTokenizer(uint64_t min_gram, uint64_t max_gram, uint8_t classes, bool edge)
      : min_gram_(std::max<uint64_t>(min_gram, 1)),
        max_gram_(max_gram),
        classes_(classes),
        edge_(edge) {}

  void tokenize(std::string_view text, TokenList& tokens) const override {
    uint32_t position = next_position(tokens);
    for_each_chunk(text, classes_, [&](const std::vector<size_t>& offsets) {
      // At least 1, since a chunk is only emitted after one character is recorded.
      const uint64_t chars = offsets.size() - 1;
      const uint64_t largest = std::min(max_gram_, chars);
      for (uint64_t k = min_gram_; k <= largest; ++k) {
        // Edge grams start only at character 0, so they are prefixes. Otherwise every start where
        // k characters still fit is used; k <= chars keeps chars - k from underflowing. For chunk
        // "abc", sizes 1..2 emit a, b, c, ab, bc; the edge variant emits a, ab.
        const uint64_t last_start = edge_ ? 0 : chars - k;
        for (uint64_t s = 0; s <= last_start; ++s) {
          const size_t begin = offsets[s];
          const size_t end = offsets[s + k];
          tokens.push_back(
              Token{std::string(text.substr(begin, end - begin)), begin, end, position++});
        }
      }
    });
  }

 private:
  uint64_t min_gram_;
  uint64_t max_gram_;
  uint8_t classes_;
  bool edge_;
};

class PathHierarchyTokenizer final : public Tokenizer {
 public:
  PathHierarchyTokenizer(char32_t separator, char32_t replacement)
      : separator_(separator), replacement_(replacement) {}

  // Builds `replaced` as the text with each separator turned into the replacement. At each
  // separator the prefix built so far becomes a token covering bytes 0..char_start. For "/a/b"
  // with '/' for both, this emits "/a" (0..2) and then "/a/b" (0..4).
  void tokenize(std::string_view text, TokenList& tokens) const override {
    if (text.empty()) return;
    uint32_t position = next_position(tokens);
    std::string replaced;
    replaced.reserve(text.size());
    size_t copied = 0;  // bytes of `text` already in `replaced`
    for (size_t pos = 0; pos < text.size();) {
      const size_t char_start = pos;
      if (next_char(text, pos) != separator_) continue;
      replaced.append(text.substr(copied, char_start - copied));
      // A separator at offset 0 would give an empty prefix, so none is emitted for it.
      if (char_start > 0) tokens.push_back(Token{replaced, 0, char_start, position++});
      append_utf8(replacement_, replaced);
      copied = pos;
    }
    replaced.append(text.substr(copied));
    // The whole text is always the last token, so position needs no increment here.
    tokens.push_back(Token{std::move(replaced), 0, text.size(), position});
  }

 private:
  char32_t separator_;
  char32_t replacement_;
};

bool is_ascii_punctuation(char32_t c) {
  // The four printable-ASCII ranges left after removing letters, digits and space: ! to /, : to @,
  // [ to ` and { to ~.
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
         (c >= 123 && c <= 126);
}

}  // namespace

// The digit class covers ASCII 0-9 only, while the symbol class excludes every Unicode numeric
// character. A non-ASCII digit therefore belongs to neither class.
bool in_token_chars(char32_t c, uint8_t classes) {
  if ((classes & kTokenCharDigit) && c >= '0' && c <= '9') return true;
  if ((classes & kTokenCharPunctuation) && is_ascii_punctuation(c)) return true;
  const bool alphabetic = is_alphabetic(c);
  if ((classes & kTokenCharLetter) && alphabetic) return true;
  const bool white_space = is_white_space(c);
  if ((classes & kTokenCharWhitespace) && white_space) return true;
  if (classes & kTokenCharSymbol) {
    // Symbol is tested last, so its answer is returned directly.
    return !alphabetic && !is_numeric(c) && !white_space && !is_ascii_punctuation(c);
  }
  return false;
}

std::unique_ptr<Tokenizer> make_whitespace_tokenizer() {
  return std::make_unique<WhitespaceTokenizer>();
}

std::unique_ptr<Tokenizer> make_letter_tokenizer() { return std::make_unique<LetterTokenizer>(); }

std::unique_ptr<Tokenizer> make_keyword_tokenizer() {
  return std::make_unique<KeywordTokenizer>();
}

std::unique_ptr<Tokenizer> make_pattern_tokenizer(std::unique_ptr<const re2::RE2> pattern) {
  return std::make_unique<PatternTokenizer>(std::move(pattern));
}

std::unique_ptr<Tokenizer> make_ngram_tokenizer(uint64_t min_gram, uint64_t max_gram,
                                                uint8_t classes) {
  return std::make_unique<NgramTokenizer>(min_gram, max_gram, classes, false);
}

std::unique_ptr<Tokenizer> make_edge_ngram_tokenizer(uint64_t min_gram, uint64_t max_gram,
                                                     uint8_t classes) {
  // The edge n-gram tokenizer differs from the n-gram one only in the edge flag, which limits
  // grams to chunk prefixes.
  return std::make_unique<NgramTokenizer>(min_gram, max_gram, classes, true);
}

std::unique_ptr<Tokenizer> make_path_hierarchy_tokenizer(char32_t separator,
                                                         char32_t replacement) {
  return std::make_unique<PathHierarchyTokenizer>(separator, replacement);
}

}  // namespace kesa
