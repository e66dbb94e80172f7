// Helpers of the analysis tests: a one-line rendering of token lists for table-driven checks,
// and registries built from JSON analysis settings.
#pragma once

#include <string>
#include <string_view>

#include "kesa/analysis/registry.h"
#include "kesa/analysis/settings.h"
#include "kesa/core/json.h"

namespace kesa {

// "text@position[start,end]" per token, joined by " | ".
inline std::string describe(const TokenList& tokens) {
  std::string out;
  for (const Token& token : tokens) {
    if (!out.empty()) out += " | ";
    out += token.text + "@" + std::to_string(token.position) + "[" +
           std::to_string(token.start_offset) + "," + std::to_string(token.end_offset) + "]";
  }
  return out;
}

// Builds a registry from the JSON text of an "analysis" value.
inline Result<AnalyzerRegistry> registry_from_json(std::string_view analysis_json) {
  KESA_ASSIGN_OR_RETURN(Value analysis, parse_json(analysis_json));
  KESA_ASSIGN_OR_RETURN(AnalysisSettings settings, AnalysisSettings::from_json(analysis));
  return build_registry(settings);
}

}  // namespace kesa
