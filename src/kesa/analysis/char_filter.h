// The three character filters. Each is immutable after construction and works on local buffers,
// so one instance serves concurrent callers. Corrections are (offset in the output right after
// a change, running total of bytes removed minus bytes inserted), in increasing offset order.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kesa/analysis/analyzer.h"

namespace re2 {
class RE2;
}

namespace kesa {

// Removes tags and decodes the character entities lt, gt, amp, quot, apos, nbsp and numeric
// references (&#65; &#x41;).
std::unique_ptr<CharFilter> make_html_strip_char_filter();

// Parses "source => target" rules: split at the first "=>", both sides trimmed. Rules without
// "=>" and rules whose source is empty are skipped. The result is ordered longest source first,
// rules of equal source length keeping their order.
std::vector<std::pair<std::string, std::string>> parse_mapping_rules(
    const std::vector<std::string>& rules);
// Applies each (source, target) pair in order over the text the previous pair produced.
std::unique_ptr<CharFilter> make_mapping_char_filter(
    std::vector<std::pair<std::string, std::string>> mappings);

// Replaces every match of `pattern` by `replacement` taken literally.
std::unique_ptr<CharFilter> make_pattern_replace_char_filter(
    std::unique_ptr<const re2::RE2> pattern, std::string replacement);

}  // namespace kesa
