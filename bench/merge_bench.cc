// Merge time over the Debian package corpus (see corpus.h): the corpus is indexed into ten
// committed segments of an index file in /tmp, one document in twenty deleted, and the ten are
// merged into one, by copying (the default) and by re-indexing the stored sources. Each merge is
// rolled back, so every iteration merges the same inputs. Counters: whether the copy was taken, and the merge's peak memory above what the process held before it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "corpus.h"
#include "kesa/index/index_writer.h"
#include "kesa/index/segment_merger.h"
#include "kesa/mapping/mapping.h"
#include "kesa/storage/single_file.h"

namespace kesa {
namespace {

constexpr int kSegments = 10;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when unreadable.
uint64_t status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

// Starts a new peak: VmHWM falls back to the current resident size.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Fixture {
  std::unique_ptr<IndexWriter> writer;
  std::vector<uint64_t> ids;
};

Fixture* fixture() {
  static Fixture* built = [] {
    auto* f = new Fixture();
    const std::string path = "/tmp/kesa_merge_bench_" + std::to_string(getpid()) + ".kesa";
    std::remove(path.c_str());
    auto storage = SingleFile::create(posix_file_system(), path);
    if (!storage.ok()) return f;
    IndexWriterOptions options;
    options.mapping = std::move(parse_mapping(*parse_json(bench::kCorpusMapping))).value();
    options.mapping.ensure_id_field();
    options.analyzers = std::make_shared<const AnalyzerRegistry>();
    options.merge_policy.segments_per_tier = 1000;
    options.merge_policy.max_merge_at_once = 1000;
    options.memory_budget = uint64_t{1} << 40;
    f->writer = std::make_unique<IndexWriter>(std::move(storage).value(), std::move(options));
    {
      const std::vector<Value> documents = bench::load_corpus();
      const size_t per_segment = (documents.size() + kSegments - 1) / kSegments;
      for (size_t i = 0; i < documents.size(); ++i) {
        if (!f->writer->add_document(documents[i]).ok()) continue;
        if ((i + 1) % per_segment == 0 || i + 1 == documents.size()) (void)f->writer->flush();
      }
    }
    (void)f->writer->commit();
    for (const SegmentEntry& entry : f->writer->storage().segments()) {
      f->ids.push_back(entry.segment_id);
      for (uint32_t doc = 7; doc < 8000; doc += 20) f->writer->mark_deleted(entry.segment_id, doc);
    }
    (void)f->writer->commit();
    std::remove(path.c_str());  // the open file stays readable
    return f;
  }();
  return built;
}

void merge(benchmark::State& state, MergeMethod method) {
  Fixture& f = *fixture();
  if (!f.writer || f.ids.size() < 2) {
    state.SkipWithError("no corpus: set KESA_BENCH_CORPUS to a JSON-lines file (.xz allowed)");
    return;
  }
  IndexWriter& writer = *f.writer;
  uint64_t counter = 0;
  bool copied = false;
  uint64_t peak_kib = 0;
  for (auto _ : state) {
    reset_peak();
    const uint64_t before = status_kib("VmRSS");
    const MergeInputs inputs{writer.storage(), writer.mapping(), *writer.analyzers(),
                             writer.deletions(), [&writer] { return writer.take_segment_id(); },
                             counter, method};
    auto merged = write_merged_segments(inputs, f.ids);
    const uint64_t peak = status_kib("VmHWM");
    if (!merged.ok()) {
      state.SkipWithError(merged.error().display().c_str());
      return;
    }
    peak_kib = std::max(peak_kib, peak > before ? peak - before : 0);
    copied = merged->copied;
    writer.storage().rollback();
  }
  state.counters["inputs"] = static_cast<double>(f.ids.size());
  state.counters["copied"] = copied ? 1 : 0;
  state.counters["peak_MB"] = static_cast<double>(peak_kib) / 1024.0;
}

void merge_copy(benchmark::State& state) { merge(state, MergeMethod::kCopy); }
void merge_reindex(benchmark::State& state) { merge(state, MergeMethod::kReindex); }

BENCHMARK(merge_copy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(merge_reindex)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kesa
