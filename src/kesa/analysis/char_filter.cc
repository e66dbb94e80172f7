/*
 * Implements the HTML-strip, mapping and pattern-replace character filters and their factories,
 * plus the parser for mapping rules. Each filter writes the rewritten text to `out` and calls
 * record after every change, which keeps a running delta of bytes removed minus bytes inserted and
 * stores it at the output offset just past the change. HTML stripping scans once for '<' and '&'.
 * Mapping applies its pairs one after another, each over the whole output of the one before.
 * Pattern replacement copies the text between the matches that for_each_match reports.
 */
#include "kesa/analysis/char_filter.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "kesa/analysis/regex.h"
#include "kesa/analysis/unicode.h"

namespace kesa {

namespace {

// Records a change that ends at the current output length. `removed` and `inserted` are the
// byte lengths of the replaced input and of its replacement.
void record(std::string_view out, size_t removed, size_t inserted, int64_t& delta,
            OffsetCorrections& corrections) {
  // Examples: stripping the 4-byte tag "<br>" adds 4; decoding "&amp;" to one byte adds 4; mapping
  // a 1-byte source to a 3-byte target subtracts 2. The running total is stored, not the step, so
  // a lookup needs only the last correction at or before an offset.
  delta += static_cast<int64_t>(removed) - static_cast<int64_t>(inserted);
  corrections.push_back(OffsetCorrection{out.size(), delta});
}

// Skips an optional leading '+', then reads digits of `base`. Returns nullopt for an empty string,
// a non-digit, a value above 0x10FFFF or a surrogate. Example: "&#x41;" arrives here as "41" in
// base 16 and gives 0x41.
std::optional<char32_t> parse_code_point(std::string_view digits, int base) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  if (base == 16 && digits.size() > 8) return std::nullopt;
  uint64_t value = 0;
  for (char ch : digits) {
    int digit;
    if (ch >= '0' && ch <= '9') {
      digit = ch - '0';
    } else if (base == 16 && ch >= 'a' && ch <= 'f') {
      digit = ch - 'a' + 10;
    } else if (base == 16 && ch >= 'A' && ch <= 'F') {
      digit = ch - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // This check runs after every digit, so value is at most 0x10FFFF before the next multiply and
    // cannot overflow uint64_t, however many decimal digits follow.
    if (value > 0x10FFFF) return std::nullopt;
  }
  // UTF-16 surrogates are not characters and cannot be written as UTF-8.
  if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
  return static_cast<char32_t>(value);
}

// The character an entity name (the text between '&' and ';') stands for.
std::optional<char32_t> decode_entity(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  if (name == "nbsp") return char32_t{0xA0};
  // Only a lowercase 'x' selects hex, so "#X41" takes the decimal path and fails on 'X'. A bare
  // "#" is too short and falls through to nullopt.
  if (name.size() >= 2 && name[0] == '#') {
    if (name[1] == 'x') return parse_code_point(name.substr(2), 16);
    return parse_code_point(name.substr(1), 10);
  }
  return std::nullopt;
}

class HtmlStripCharFilter final : public CharFilter {
 public:
  void rewrite(std::string_view text, std::string& out,
               OffsetCorrections& corrections) const override {
    out.clear();
    out.reserve(text.size());
    int64_t delta = 0;
    size_t i = 0;
    while (i < text.size()) {
      // Copy the plain run up to the next markup character in one go.
      const size_t special = text.find_first_of("<&", i);
      const size_t run_end = special == std::string_view::npos ? text.size() : special;
      out.append(text.substr(i, run_end - i));
      i = run_end;
      if (i >= text.size()) break;
      if (text[i] == '<') {
        // An unclosed '<' removes everything to the end of the text.
        const size_t close = text.find('>', i);
        const size_t end = close == std::string_view::npos ? text.size() : close + 1;
        record(out, end - i, 0, delta, corrections);
        i = end;
        continue;
      }
      // '&': an entity when a ';' follows 2 to 10 bytes later and the name decodes.
      const size_t semicolon = text.substr(i + 1, 10).find(';');
      if (semicolon != std::string_view::npos && semicolon >= 1) {
        const std::string_view name = text.substr(i + 1, semicolon);
        if (std::optional<char32_t> c = decode_entity(name)) {
          const size_t before = out.size();
          append_utf8(*c, out);
          // The name and its '&' and ';' are removed, and the character's UTF-8 bytes are
          // inserted. Example: "&nbsp;" is 6 bytes and becomes 2, adding 4 to delta.
          record(out, name.size() + 2, out.size() - before, delta, corrections);
          i += name.size() + 2;
          continue;
        }
      }
      // A '&' that starts no decodable entity is kept as a literal. Scanning goes on from the next
      // byte, so whatever follows it is read as plain text.
      out.push_back('&');
      ++i;
    }
  }
};

class MappingCharFilter final : public CharFilter {
 public:
  explicit MappingCharFilter(std::vector<std::pair<std::string, std::string>> mappings)
      : mappings_(std::move(mappings)) {}

  void rewrite(std::string_view text, std::string& out,
               OffsetCorrections& corrections) const override {
    // The running delta carries on across all pairs, not just within one pair.
    out.assign(text);
    std::string next;
    int64_t delta = 0;
    for (const auto& [source, target] : mappings_) {
      // A pair with no occurrence leaves `out` as it is and costs no copy.
      size_t found = out.find(source);
      if (found == std::string::npos) continue;
      next.clear();
      next.reserve(out.size());
      size_t scan = 0;
      for (; found != std::string::npos; found = out.find(source, scan)) {
        next.append(out, scan, found - scan);
        next.append(target);
        record(next, source.size(), target.size(), delta, corrections);
        // The search resumes after the replaced source, so matches never overlap and a pair's
        // target is never rescanned by that same pair. Example: "aa" => "a" over "aaaa" gives
        // "aa".
        scan = found + source.size();
      }
      next.append(out, scan, std::string::npos);
      // The swap hands this result to the next pair and keeps the other buffer's allocation for
      // reuse.
      out.swap(next);
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> mappings_;
};

class PatternReplaceCharFilter final : public CharFilter {
 public:
  PatternReplaceCharFilter(std::unique_ptr<const re2::RE2> pattern, std::string replacement)
      : pattern_(std::move(pattern)), replacement_(std::move(replacement)) {}

  void rewrite(std::string_view text, std::string& out,
               OffsetCorrections& corrections) const override {
    out.clear();
    out.reserve(text.size());
    int64_t delta = 0;
    // The input offset up to which text has already been written to `out`.
    size_t copied = 0;
    // Text after an empty match is copied with the next stretch between matches.
    for_each_match(*pattern_, text, [&](size_t match_start, size_t match_end) {
      out.append(text.substr(copied, match_start - copied));
      out.append(replacement_);
      // An empty match has removed 0, so it lowers delta by the length of the replacement.
      record(out, match_end - match_start, replacement_.size(), delta, corrections);
      copied = match_end;
    });
    if (copied < text.size()) out.append(text.substr(copied));
  }

 private:
  std::unique_ptr<const re2::RE2> pattern_;
  std::string replacement_;
};

}  // namespace

std::unique_ptr<CharFilter> make_html_strip_char_filter() {
  return std::make_unique<HtmlStripCharFilter>();
}

std::vector<std::pair<std::string, std::string>> parse_mapping_rules(
    const std::vector<std::string>& rules) {
  std::vector<std::pair<std::string, std::string>> mappings;
  for (const std::string& rule : rules) {
    // The rule is split at the first "=>", so a target may itself contain "=>".
    const size_t arrow = rule.find("=>");
    if (arrow == std::string::npos) continue;
    const std::string_view source = trim_white_space(std::string_view(rule).substr(0, arrow));
    const std::string_view target = trim_white_space(std::string_view(rule).substr(arrow + 2));
    // An empty source would match everywhere without consuming anything.
    if (source.empty()) continue;
    mappings.emplace_back(std::string(source), std::string(target));
  }
  // Pairs are applied in order. If a shorter source that occurs inside a longer one (for example
  // "p" inside "ph") ran first, it would replace part of every occurrence and the longer source
  // would never match.
  std::stable_sort(mappings.begin(), mappings.end(), [](const auto& a, const auto& b) {
    return a.first.size() > b.first.size();
  });
  return mappings;
}

std::unique_ptr<CharFilter> make_mapping_char_filter(
    std::vector<std::pair<std::string, std::string>> mappings) {
  return std::make_unique<MappingCharFilter>(std::move(mappings));
}

std::unique_ptr<CharFilter> make_pattern_replace_char_filter(
    std::unique_ptr<const re2::RE2> pattern, std::string replacement) {
  return std::make_unique<PatternReplaceCharFilter>(std::move(pattern), std::move(replacement));
}

}  // namespace kesa
