// AnalyzerRegistry: the analyzers of one index by name, built from its AnalysisSettings. It
// always holds the five built-in analyzers ("standard", "simple", "whitespace", "keyword",
// "stop") unless a custom analyzer of the same name replaced one. Immutable once built; copies
// share the analyzers, and every analyzer may be used by many threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kesa/analysis/analyzer.h"
#include "kesa/analysis/settings.h"
#include "kesa/core/result.h"

namespace kesa {

class AnalyzerRegistry {
 public:
  // The built-in analyzers only.
  AnalyzerRegistry();

  // The analyzer registered under `name`, or else the one registered under "standard".
  const Analyzer& get(std::string_view name) const;
  bool contains(std::string_view name) const { return analyzers_.contains(name); }
  // Registered names in ascending byte order.
  std::vector<std::string> names() const;

 private:
  friend Result<AnalyzerRegistry> build_registry(const AnalysisSettings& settings);

  std::map<std::string, std::shared_ptr<const Analyzer>, std::less<>> analyzers_;
};

// Builds the built-in analyzers plus one analyzer per entry of settings.analyzer, resolving the
// tokenizer, character filter and token filter names each refers to. Component definitions that
// no analyzer refers to are not looked at. The first invalid definition fails the whole build
// with an InvalidQuery error.
Result<AnalyzerRegistry> build_registry(const AnalysisSettings& settings);

}  // namespace kesa
