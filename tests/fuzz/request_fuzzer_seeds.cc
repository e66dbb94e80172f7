// Writes request_fuzzer's starting corpus: one file per line of request_fuzzer_seeds.jsonl, real
// requests over every query kind, aggregation kind and script form the fuzzer's index can answer.
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  std::ifstream lines(KESA_REQUEST_SEEDS);
  if (!lines) {
    std::fprintf(stderr, "cannot read %s\n", KESA_REQUEST_SEEDS);
    return 1;
  }
  std::string line;
  for (int n = 0; std::getline(lines, line); ++n) {
    if (line.empty()) continue;
    std::ofstream out(std::string(argv[1]) + "/seed-" + std::to_string(n), std::ios::binary);
    out << line;
    if (!out) return 1;
  }
  return 0;
}
