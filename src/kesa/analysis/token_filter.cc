/*
 * Implements the token filters of an analysis chain, plus two helpers that feed them: a synonym
 * rule parser and the default English stop list. Each filter rewrites the TokenList passed to its
 * const apply. Lowercasing and in-place folding change text, and stop removes tokens. Folding with
 * preserve_original and synonyms append new tokens after the originals, while shingle, ngram and
 * edge_ngram build a new list and swap it in. Filter settings are fixed at construction. The table
 * behind ascii_fold is built once, on first use, and shared by every caller.
 */
#include "kesa/analysis/token_filter.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <unordered_set>

#include "kesa/analysis/unicode.h"

namespace kesa {

namespace {

// --- asciifolding ---------------------------------------------------------------------------

constexpr char32_t kFoldTableBase = 0xC0;
// Exclusive end of the table. Every code point listed in a rule must lie in [kFoldTableBase,
// kFoldTableEnd), because make_fold_table indexes with c - kFoldTableBase and does not check.
constexpr char32_t kFoldTableEnd = 0x21C;

// One mapping to an ASCII string. Both the listed characters and the range, when present, map to
// `fold`.
struct FoldRule {
  std::initializer_list<char32_t> chars;  // single characters
  char32_t range_first;                   // an optional range [range_first, range_last]
  char32_t range_last;
  const char* fold;
};

using FoldTable = std::array<const char*, kFoldTableEnd - kFoldTableBase>;

// Code points that no rule names stay nullptr, and ascii_fold reports them as having no fold.
FoldTable make_fold_table() {
  const FoldRule rules[] = {
      {{0x100, 0x102, 0x104}, 0xC0, 0xC5, "A"},
      {{0x101, 0x103, 0x105}, 0xE0, 0xE5, "a"},
      {{0xC6}, 0, 0, "AE"},
      {{0xE6}, 0, 0, "ae"},
      {{0xC7, 0x106, 0x108, 0x10A, 0x10C}, 0, 0, "C"},
      {{0xE7, 0x107, 0x109, 0x10B, 0x10D}, 0, 0, "c"},
      {{0xD0, 0x10E, 0x110}, 0, 0, "D"},
      {{0xF0, 0x10F, 0x111}, 0, 0, "d"},
      {{0x112, 0x114, 0x116, 0x118, 0x11A}, 0xC8, 0xCB, "E"},
      {{0x113, 0x115, 0x117, 0x119, 0x11B}, 0xE8, 0xEB, "e"},
      {{0x11C, 0x11E, 0x120, 0x122}, 0, 0, "G"},
      {{0x11D, 0x11F, 0x121, 0x123}, 0, 0, "g"},
      {{0x124, 0x126}, 0, 0, "H"},
      {{0x125, 0x127}, 0, 0, "h"},
      {{0x128, 0x12A, 0x12C, 0x12E, 0x130}, 0xCC, 0xCF, "I"},
      {{0x129, 0x12B, 0x12D, 0x12F, 0x131}, 0xEC, 0xEF, "i"},
      {{0x132}, 0, 0, "IJ"},
      {{0x133}, 0, 0, "ij"},
      {{0x134}, 0, 0, "J"},
      {{0x135}, 0, 0, "j"},
      {{0x136}, 0, 0, "K"},
      {{0x137, 0x138}, 0, 0, "k"},
      {{0x139, 0x13B, 0x13D, 0x13F, 0x141}, 0, 0, "L"},
      {{0x13A, 0x13C, 0x13E, 0x140, 0x142}, 0, 0, "l"},
      {{0xD1, 0x143, 0x145, 0x147, 0x14A}, 0, 0, "N"},
      {{0xF1, 0x144, 0x146, 0x148, 0x149, 0x14B}, 0, 0, "n"},
      {{0xD8, 0x14C, 0x14E, 0x150, 0x1A0, 0x1A2}, 0xD2, 0xD6, "O"},
      {{0xF8, 0x14D, 0x14F, 0x151, 0x1A1, 0x1A3}, 0xF2, 0xF6, "o"},
      {{0x152}, 0, 0, "OE"},
      {{0x153}, 0, 0, "oe"},
      {{0x154, 0x156, 0x158}, 0, 0, "R"},
      {{0x155, 0x157, 0x159}, 0, 0, "r"},
      {{0x15A, 0x15C, 0x15E, 0x160, 0x218}, 0, 0, "S"},
      {{0x15B, 0x15D, 0x15F, 0x161, 0x219}, 0, 0, "s"},
      {{0xDF}, 0, 0, "ss"},
      {{0x162, 0x164, 0x166, 0x21A}, 0, 0, "T"},
      {{0x163, 0x165, 0x167, 0x21B}, 0, 0, "t"},
      {{0xDE}, 0, 0, "TH"},
      {{0xFE}, 0, 0, "th"},
      {{0x168, 0x16A, 0x16C, 0x16E, 0x170, 0x172, 0x1AF}, 0xD9, 0xDC, "U"},
      {{0x169, 0x16B, 0x16D, 0x16F, 0x171, 0x173, 0x1B0}, 0xF9, 0xFC, "u"},
      {{0x174}, 0, 0, "W"},
      {{0x175}, 0, 0, "w"},
      {{0xDD, 0x176, 0x178}, 0, 0, "Y"},
      {{0xFD, 0xFF, 0x177}, 0, 0, "y"},
      {{0x179, 0x17B, 0x17D}, 0, 0, "Z"},
      {{0x17A, 0x17C, 0x17E}, 0, 0, "z"},
  };
  FoldTable table{};
  for (const FoldRule& rule : rules) {
    for (char32_t c : rule.chars) table[c - kFoldTableBase] = rule.fold;
    // A range_last of 0 marks a rule that has only single characters.
    if (rule.range_last != 0) {
      for (char32_t c = rule.range_first; c <= rule.range_last; ++c) {
        table[c - kFoldTableBase] = rule.fold;
      }
    }
  }
  return table;
}

// ascii_fold returns one-character views into these arrays for the two code point runs it maps by
// position.
constexpr char kUpperAscii[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char kLowerAscii[] = "abcdefghijklmnopqrstuvwxyz";

// Folds `text` into `out`; returns whether any character changed.
bool fold_text(std::string_view text, std::string& out) {
  bool changed = false;
  // ASCII bytes are copied unchanged. Each non-ASCII character is decoded and replaced by its
  // fold, or else copied as its original bytes. For example, 0xDF is written as the two bytes
  // "ss".
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      out.push_back(text[pos++]);
      continue;
    }
    const std::string_view fold = ascii_fold(next_char(text, pos));
    if (fold.empty()) {
      // After next_char has advanced pos, start..pos spans the character's original UTF-8 bytes.
      out.append(text.substr(start, pos - start));
    } else {
      out.append(fold);
      changed = true;
    }
  }
  return changed;
}

bool has_non_ascii(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
}

class AsciiFoldingFilter final : public TokenFilter {
 public:
  explicit AsciiFoldingFilter(bool preserve_original) : preserve_original_(preserve_original) {}

  void apply(TokenList& tokens) const override {
    std::string folded;
    // Folded copies are appended at the end of the list. Stopping at the original count keeps the
    // loop from revisiting them.
    const size_t original_count = tokens.size();
    for (size_t i = 0; i < original_count; ++i) {
      // A pure-ASCII token cannot change, so fold_text is skipped for it.
      if (!has_non_ascii(tokens[i].text)) continue;
      folded.clear();
      if (!fold_text(tokens[i].text, folded)) continue;
      // The copy keeps the source's offsets and position, so the list is no longer ordered by
      // position.
      if (preserve_original_) {
        const Token& source = tokens[i];
        // The copy is built before push_back, because push_back may reallocate and invalidate
        // `source`.
        Token copy{folded, source.start_offset, source.end_offset, source.position};
        tokens.push_back(std::move(copy));
      } else {
        tokens[i].text = folded;
      }
    }
  }

 private:
  bool preserve_original_;
};

// --- lowercase, stop, synonym ----------------------------------------------------------------

class LowercaseFilter final : public TokenFilter {
 public:
  void apply(TokenList& tokens) const override {
    // Only the text changes; offsets and positions stay as they were.
    for (Token& token : tokens) lowercase_in_place(token.text);
  }
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

class StopFilter final : public TokenFilter {
 public:
  // Duplicate words collapse into one set entry. An empty list leaves longest_ at 0, and apply
  // then removes nothing.
  explicit StopFilter(const std::vector<std::string>& words) : words_(words.begin(), words.end()) {
    for (const std::string& word : words) longest_ = std::max(longest_, word.size());
  }

  void apply(TokenList& tokens) const override {
    // Most tokens are longer than every stop word; they need no hashing.
    std::erase_if(tokens, [this](const Token& token) {
      // The length test runs first. With default_english_stop_words, longest_ is 5, so a token
      // such as "analysis" (8 bytes) is never hashed. The remaining tokens keep their positions,
      // which leaves gaps where words were removed.
      return token.text.size() <= longest_ && words_.contains(token.text);
    });
  }

 private:
  std::unordered_set<std::string, StringHash, std::equal_to<>> words_;
  size_t longest_ = 0;
};

class SynonymFilter final : public TokenFilter {
 public:
  explicit SynonymFilter(SynonymMap synonyms) : synonyms_(std::move(synonyms)) {}

  void apply(TokenList& tokens) const override {
    // Appended synonyms are not looked up again, so mappings never chain.
    const size_t original_count = tokens.size();
    for (size_t i = 0; i < original_count; ++i) {
      auto found = synonyms_.find(tokens[i].text);
      if (found == synonyms_.end()) continue;
      for (const std::string& synonym : found->second) {
        // `source` is fetched again for each synonym, because the previous push_back may have
        // moved the vector's storage.
        const Token& source = tokens[i];
        Token added{synonym, source.start_offset, source.end_offset, source.position};
        tokens.push_back(std::move(added));
      }
    }
  }

 private:
  SynonymMap synonyms_;
};

// --- shingle, ngram, edge_ngram ---------------------------------------------------------------

class ShingleFilter final : public TokenFilter {
 public:
  // A minimum of 0 becomes 1. The maximum is not adjusted, so a maximum below the minimum yields
  // no shingles.
  ShingleFilter(uint64_t min_size, uint64_t max_size, bool output_unigrams)
      : min_size_(std::max<uint64_t>(min_size, 1)),
        max_size_(max_size),
        output_unigrams_(output_unigrams) {}

  void apply(TokenList& tokens) const override {
    TokenList out;
    out.reserve(tokens.size() * 2);
    std::string text;
    // For each start n, this emits token texts joined by single spaces for every length from the
    // minimum up to min(max, tokens left). For "a b c" with min 2, max 3 and unigrams, the output
    // is a, "a b", "a b c", b, "b c", c. Gaps in position are ignored.
    for (size_t n = 0; n < tokens.size(); ++n) {
      if (output_unigrams_) out.push_back(tokens[n]);
      const uint64_t available = tokens.size() - n;
      const uint64_t largest = std::min(max_size_, available);
      for (uint64_t k = min_size_; k <= largest; ++k) {
        text.clear();
        for (uint64_t j = 0; j < k; ++j) {
          if (j > 0) text.push_back(' ');
          text.append(tokens[n + j].text);
        }
        // A shingle spans from the first token's start to the last token's end and takes the first
        // token's position.
        out.push_back(Token{text, tokens[n].start_offset, tokens[n + k - 1].end_offset,
                            tokens[n].position});
      }
    }
    // The input tokens survive only as the unigrams copied above.
    tokens.swap(out);
  }

 private:
  uint64_t min_size_;
  uint64_t max_size_;
  bool output_unigrams_;
};

// Byte offsets of each character start of `text`, followed by text.size().
void char_offsets(std::string_view text, std::vector<size_t>& offsets) {
  // The result has one entry per character plus the end. A 3-character text whose second character
  // takes 2 bytes gives {0, 1, 3, 4}, so offsets[s + k] - offsets[s] is the byte length of k
  // characters.
  offsets.clear();
  for (size_t pos = 0; pos < text.size();) {
    offsets.push_back(pos);
    next_char(text, pos);
  }
  offsets.push_back(text.size());
}

class NgramFilter final : public TokenFilter {
 public:
  NgramFilter(uint64_t min_gram, uint64_t max_gram)
      : min_gram_(std::max<uint64_t>(min_gram, 1)), max_gram_(max_gram) {}

  void apply(TokenList& tokens) const override {
    TokenList out;
    std::vector<size_t> offsets;
    // Grams are ordered by length, then by start. Each gram keeps the whole token's offsets and
    // position, and the original token is dropped. With min 1 and max 2, "abc" gives a, b, c, ab,
    // bc. An empty token yields nothing.
    for (const Token& token : tokens) {
      char_offsets(token.text, offsets);
      const uint64_t chars = offsets.size() - 1;
      const uint64_t largest = std::min(max_gram_, chars);
      for (uint64_t k = min_gram_; k <= largest; ++k) {
        for (uint64_t s = 0; s + k <= chars; ++s) {
          out.push_back(Token{token.text.substr(offsets[s], offsets[s + k] - offsets[s]),
                              token.start_offset, token.end_offset, token.position});
        }
      }
    }
    tokens.swap(out);
  }

 private:
  uint64_t min_gram_;
  uint64_t max_gram_;
};

class EdgeNgramFilter final : public TokenFilter {
 public:
  EdgeNgramFilter(uint64_t min_gram, uint64_t max_gram, bool preserve_original)
      : min_gram_(std::max<uint64_t>(min_gram, 1)),
        max_gram_(max_gram),
        preserve_original_(preserve_original) {}

  void apply(TokenList& tokens) const override {
    TokenList out;
    std::vector<size_t> offsets;
    // The loop takes a non-const reference so that a preserved original can be moved out before
    // the input list is swapped away.
    for (Token& token : tokens) {
      char_offsets(token.text, offsets);
      const uint64_t chars = offsets.size() - 1;
      const uint64_t largest = std::min(max_gram_, chars);
      for (uint64_t k = min_gram_; k <= largest; ++k) {
        // offsets[k] is the byte length of the first k characters. With min 2 and max 4, "search"
        // gives se, sea, sear.
        out.push_back(Token{token.text.substr(0, offsets[k]), token.start_offset,
                            token.end_offset, token.position});
      }
      // When the token's length falls within the range, the whole token was already emitted as the
      // last prefix. Appending it again would duplicate it, so in the "search" case only a
      // 6-character token beyond max 4 is appended.
      const bool emitted_whole = chars >= min_gram_ && chars <= max_gram_;
      if (preserve_original_ && !emitted_whole) out.push_back(std::move(token));
    }
    tokens.swap(out);
  }

 private:
  uint64_t min_gram_;
  uint64_t max_gram_;
  bool preserve_original_;
};

// Splits at commas, trims and lowercases each piece, and drops empty pieces.
std::vector<std::string> synonym_terms(std::string_view text) {
  // " Foo , ,bar" gives "foo" and "bar". The piece after the last comma, where find returns npos,
  // is processed before the loop breaks.
  std::vector<std::string> terms;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view piece = trim_white_space(text.substr(0, comma));
    if (!piece.empty()) {
      std::string term;
      append_lowercase(piece, term);
      terms.push_back(std::move(term));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return terms;
}

}  // namespace

// The list is built on the first call; the reference stays valid for the rest of the program.
const std::vector<std::string>& default_english_stop_words() {
  static const std::vector<std::string> words = {
      "a",    "an",   "and",   "are",  "as",    "at",   "be",    "but",  "by",
      "for",  "if",   "in",    "into", "is",    "it",   "no",    "not",  "of",
      "on",   "or",   "such",  "that", "the",   "their", "then", "there", "these",
      "they", "this", "to",    "was",  "will",  "with"};
  return words;
}

std::string_view ascii_fold(char32_t c) {
  // The table is built once, even when the first calls are concurrent, following the C++ rules for
  // static locals.
  static const FoldTable table = make_fold_table();
  if (c >= kFoldTableBase && c < kFoldTableEnd) {
    const char* fold = table[c - kFoldTableBase];
    // A code point inside the table span that has no rule returns an empty view, and fold_text
    // then keeps its original bytes.
    return fold == nullptr ? std::string_view() : std::string_view(fold);
  }
  if (c >= 0xFF21 && c <= 0xFF3A) return std::string_view(&kUpperAscii[c - 0xFF21], 1);
  if (c >= 0xFF41 && c <= 0xFF5A) return std::string_view(&kLowerAscii[c - 0xFF41], 1);
  return {};
}

SynonymMap build_synonym_map(const std::vector<std::string>& rules, bool expand) {
  SynonymMap map;
  for (const std::string& raw : rules) {
    const std::string_view rule = trim_white_space(raw);
    // Only a '#' at the start of the trimmed rule marks a comment; anywhere else it is part of a
    // term.
    if (rule.empty() || rule.front() == '#') continue;
    const size_t arrow = rule.find("=>");
    // For "a, b => c, d", each left term gains every right term, added to whatever earlier rules
    // gave it. An empty right side still creates entries, with empty lists.
    if (arrow != std::string_view::npos) {
      const std::vector<std::string> left = synonym_terms(rule.substr(0, arrow));
      const std::vector<std::string> right = synonym_terms(rule.substr(arrow + 2));
      for (const std::string& term : left) {
        // Terms are stored lowercased, and SynonymFilter matches token text exactly, so only
        // lowercase tokens can hit these entries.
        std::vector<std::string>& list = map[term];
        list.insert(list.end(), right.begin(), right.end());
      }
      continue;
    }
    const std::vector<std::string> group = synonym_terms(rule);
    // With expand, each term of "x, y, z" maps to the other two. Without it, y and z map to x, and
    // x gains nothing. A group of one adds no entries either way.
    if (expand) {
      for (size_t i = 0; i < group.size(); ++i) {
        for (size_t j = 0; j < group.size(); ++j) {
          if (i != j) map[group[i]].push_back(group[j]);
        }
      }
    } else if (group.size() > 1) {
      for (size_t i = 1; i < group.size(); ++i) map[group[i]].push_back(group[0]);
    }
  }
  return map;
}

std::unique_ptr<TokenFilter> make_lowercase_filter() { return std::make_unique<LowercaseFilter>(); }

std::unique_ptr<TokenFilter> make_stop_filter(const std::vector<std::string>& stop_words) {
  // The filter copies the words into its own set, so the caller's vector need not outlive it.
  return std::make_unique<StopFilter>(stop_words);
}

std::unique_ptr<TokenFilter> make_ascii_folding_filter(bool preserve_original) {
  return std::make_unique<AsciiFoldingFilter>(preserve_original);
}

std::unique_ptr<TokenFilter> make_synonym_filter(SynonymMap synonyms) {
  return std::make_unique<SynonymFilter>(std::move(synonyms));
}

std::unique_ptr<TokenFilter> make_shingle_filter(uint64_t min_shingle_size,
                                                 uint64_t max_shingle_size,
                                                 bool output_unigrams) {
  return std::make_unique<ShingleFilter>(min_shingle_size, max_shingle_size, output_unigrams);
}

std::unique_ptr<TokenFilter> make_ngram_filter(uint64_t min_gram, uint64_t max_gram) {
  return std::make_unique<NgramFilter>(min_gram, max_gram);
}

std::unique_ptr<TokenFilter> make_edge_ngram_filter(uint64_t min_gram, uint64_t max_gram,
                                                    bool preserve_original) {
  return std::make_unique<EdgeNgramFilter>(min_gram, max_gram, preserve_original);
}

}  // namespace kesa
