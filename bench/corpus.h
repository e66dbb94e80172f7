// The Debian package corpus for micro-benchmarks. The path comes from KESA_BENCH_CORPUS (default
// /work/shared/corpora/debian-packages.jsonl.xz); .xz files are decompressed with `xz -dc` into
// memory. The data is not part of the repository.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kesa/core/json.h"

namespace kesa::bench {

// A mapping for the corpus like the demo's.
inline constexpr const char* kCorpusMapping = R"({"properties": {
    "package": {"type": "keyword"}, "version": {"type": "keyword"},
    "section": {"type": "keyword"}, "priority": {"type": "keyword"},
    "architecture": {"type": "keyword"}, "maintainer": {"type": "text"},
    "summary": {"type": "text"}, "description": {"type": "text"},
    "depends": {"type": "keyword"}, "tags": {"type": "keyword"},
    "installed_size": {"type": "long"}, "size": {"type": "long"},
    "homepage": {"type": "keyword"}}})";

inline std::string read_command_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[1 << 16];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Every document of the corpus, parsed; empty when the corpus cannot be read.
inline std::vector<Value> load_corpus() {
  std::string path = "/work/shared/corpora/debian-packages.jsonl.xz";
  if (const char* env = std::getenv("KESA_BENCH_CORPUS")) path = env;
  const bool xz = path.size() > 3 && path.compare(path.size() - 3, 3, ".xz") == 0;
  const std::string data = read_command_output((xz ? "xz -dc '" : "cat '") + path + "'");
  std::vector<Value> documents;
  size_t begin = 0;
  while (begin < data.size()) {
    size_t end = data.find('\n', begin);
    if (end == std::string::npos) end = data.size();
    auto document = parse_json(std::string_view(data).substr(begin, end - begin));
    if (document.ok() && document->is_object()) documents.push_back(std::move(document).value());
    begin = end + 1;
  }
  return documents;
}

// The documents, loaded once per process.
inline const std::vector<Value>& corpus() {
  static const std::vector<Value> documents = load_corpus();
  return documents;
}

}  // namespace kesa::bench
