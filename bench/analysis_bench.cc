// Throughput of the "standard" and "stop" analyzers over real text: the "description" fields of
// the Debian package corpus. The corpus path comes from KESA_BENCH_CORPUS (default
// /work/shared/corpora/debian-packages.jsonl.xz); .xz files are decompressed with `xz -dc` into
// memory. The data is not part of the repository.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kesa/analysis/registry.h"
#include "kesa/core/json.h"

namespace kesa {
namespace {

std::string read_command_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[1 << 16];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::vector<std::string> load_descriptions() {
  std::string path;
  if (const char* env = std::getenv("KESA_BENCH_CORPUS")) {
    path = env;
  } else {
    path = "/work/shared/corpora/debian-packages.jsonl.xz";
  }
  const bool xz = path.size() > 3 && path.compare(path.size() - 3, 3, ".xz") == 0;
  const std::string data = read_command_output((xz ? "xz -dc '" : "cat '") + path + "'");
  std::vector<std::string> descriptions;
  size_t begin = 0;
  while (begin < data.size()) {
    size_t end = data.find('\n', begin);
    if (end == std::string::npos) end = data.size();
    auto doc = parse_json(std::string_view(data).substr(begin, end - begin));
    if (doc.ok()) {
      if (const Value* description = doc->find("description");
          description != nullptr && description->is_string()) {
        descriptions.push_back(description->as_string());
      }
    }
    begin = end + 1;
  }
  return descriptions;
}

const std::vector<std::string>& descriptions() {
  static const std::vector<std::string> texts = load_descriptions();
  return texts;
}

void analyze_corpus(benchmark::State& state, const char* analyzer_name) {
  const auto& texts = descriptions();
  if (texts.empty()) {
    state.SkipWithError("no corpus: set KESA_BENCH_CORPUS to a JSON-lines file (.xz allowed)");
    return;
  }
  AnalyzerRegistry registry;
  const Analyzer& analyzer = registry.get(analyzer_name);
  size_t bytes = 0;
  for (const auto& text : texts) bytes += text.size();
  TokenList tokens;
  size_t token_count = 0;
  for (auto _ : state) {
    for (const auto& text : texts) {
      analyzer.analyze(text, tokens);
      token_count += tokens.size();
      benchmark::DoNotOptimize(tokens.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(token_count), benchmark::Counter::kIsRate);
  state.counters["docs"] = static_cast<double>(texts.size());
}

BENCHMARK_CAPTURE(analyze_corpus, standard, "standard")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(analyze_corpus, stop, "stop")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesa
