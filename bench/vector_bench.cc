// Vector micro-benchmarks: the distance kernels of every instruction set the CPU has, the
// quantized distance, building a graph (insert, encode, decode) and knn_search at several
// num_candidates, with recall@10 against exact neighbours as a counter.
//
// The data is 100,000 x 128 random vectors with 1,000 queries (seeded), or the file named by
// KESA_VECTOR_BENCH_DATA, which bench/vector_compare.py writes so that hnswlib runs on the same
// vectors: u32 count, u32 dims, u32 queries, u32 k, then the vectors, the queries (f32) and the
// exact k nearest of each query (u32), all little-endian. KESA_VECTOR_BENCH_GRAPH names a file
// that keeps the built payload between runs (written when missing), so that search benchmarks
// do not rebuild the graph every time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "kesa/vector/distance.h"
#include "kesa/vector/hnsw.h"
#include "kesa/vector/quantize.h"

namespace kesa {
namespace {

struct Data {
  uint32_t count = 0;
  uint32_t dims = 0;
  uint32_t queries = 0;
  uint32_t k = 10;
  std::vector<float> vectors;
  std::vector<float> query_vectors;
  std::vector<uint32_t> truth;  // queries * k

  std::span<const float> vector(uint32_t i) const {
    return std::span<const float>(vectors).subspan(uint64_t{i} * dims, dims);
  }
  std::span<const float> query(uint32_t i) const {
    return std::span<const float>(query_vectors).subspan(uint64_t{i} * dims, dims);
  }
};

template <typename T>
void read_into(std::ifstream& in, std::vector<T>& out, uint64_t n) {
  out.resize(n);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n * sizeof(T)));
}

// Exact k nearest by cosine distance, one query at a time.
void brute_force(Data& d) {
  const DistanceKernels& k = kernels();
  std::vector<float> norms(d.count);
  for (uint32_t i = 0; i < d.count; ++i) {
    norms[i] = k.dot(d.vector(i).data(), d.vector(i).data(), d.dims);
  }
  d.truth.resize(uint64_t{d.queries} * d.k);
  std::vector<std::pair<float, uint32_t>> all(d.count);
  for (uint32_t q = 0; q < d.queries; ++q) {
    const float* query = d.query(q).data();
    const float qn = k.dot(query, query, d.dims);
    for (uint32_t i = 0; i < d.count; ++i) {
      all[i] = {cosine_from_dot(k.dot(query, d.vector(i).data(), d.dims), qn, norms[i]), i};
    }
    std::partial_sort(all.begin(), all.begin() + d.k, all.end());
    for (uint32_t j = 0; j < d.k; ++j) d.truth[uint64_t{q} * d.k + j] = all[j].second;
  }
}

const Data& data() {
  static const Data loaded = [] {
    Data d;
    if (const char* path = std::getenv("KESA_VECTOR_BENCH_DATA")) {
      std::ifstream in(path, std::ios::binary);
      uint32_t header[4] = {};
      in.read(reinterpret_cast<char*>(header), sizeof header);
      d.count = header[0];
      d.dims = header[1];
      d.queries = header[2];
      d.k = header[3];
      read_into(in, d.vectors, uint64_t{d.count} * d.dims);
      read_into(in, d.query_vectors, uint64_t{d.queries} * d.dims);
      read_into(in, d.truth, uint64_t{d.queries} * d.k);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(1);
      }
      return d;
    }
    d.count = 100000;
    d.dims = 128;
    d.queries = 1000;
    std::mt19937 rng(42);
    std::normal_distribution<float> value(0.0f, 1.0f);
    d.vectors.resize(uint64_t{d.count} * d.dims);
    for (float& x : d.vectors) x = value(rng);
    d.query_vectors.resize(uint64_t{d.queries} * d.dims);
    for (float& x : d.query_vectors) x = value(rng);
    brute_force(d);
    return d;
  }();
  return loaded;
}

struct Built {
  Bytes payload;
  std::shared_ptr<const GraphReader> graph;
  double build_seconds = 0;
};

Built build(const Data& d) {
  Built out;
  // Processor time, like the search benchmarks: other processes on the machine do not count.
  const std::clock_t start = std::clock();
  GraphBuilder builder(d.dims);
  for (uint32_t i = 0; i < d.count; ++i) builder.insert(d.vector(i));
  out.payload = std::move(encode_vectors(builder)).value();
  out.graph = std::move(decode_graph(out.payload)).value();
  out.build_seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  return out;
}

// The graph the search benchmarks use: the one build_graph built, or the cached payload.
std::optional<Built>& graph_cache() {
  static std::optional<Built> cache;
  return cache;
}

const Built& built() {
  std::optional<Built>& cache = graph_cache();
  if (cache) return *cache;
  const char* path = std::getenv("KESA_VECTOR_BENCH_GRAPH");
  if (path != nullptr) {
    if (std::ifstream in(path, std::ios::binary); in) {
      Built out;
      out.payload.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      out.graph = std::move(decode_graph(out.payload)).value();
      return cache.emplace(std::move(out));
    }
  }
  cache = build(data());
  if (path != nullptr) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(cache->payload.data()),
               static_cast<std::streamsize>(cache->payload.size()));
  }
  return *cache;
}

// ---------------------------------------------------------------------------------------------

void kernel_args(benchmark::internal::Benchmark* b) {
  for (int set = 0; set < static_cast<int>(supported_kernels().size()); ++set) {
    for (int dims : {64, 128, 384, 768}) b->Args({set, dims});
  }
}

void dot(benchmark::State& state) {
  const DistanceKernels& k = *supported_kernels()[static_cast<size_t>(state.range(0))];
  const size_t n = static_cast<size_t>(state.range(1));
  std::vector<float> a(n, 0.5f), b(n, 0.25f);
  for (auto _ : state) benchmark::DoNotOptimize(k.dot(a.data(), b.data(), n));
  state.SetLabel(k.name);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(dot)->Apply(kernel_args);

void weighted_codes(benchmark::State& state) {
  const DistanceKernels& k = *supported_kernels()[static_cast<size_t>(state.range(0))];
  const size_t n = static_cast<size_t>(state.range(1));
  std::vector<float> w(n, 0.5f);
  std::vector<uint8_t> codes(n, 7);
  for (auto _ : state) benchmark::DoNotOptimize(k.weighted_codes(w.data(), codes.data(), n));
  state.SetLabel(k.name);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(weighted_codes)->Apply(kernel_args);

// One quantized distance as the search computes it, over the codes of many nodes (so the codes
// come from memory, not one cache line).
void quantized_distance(benchmark::State& state) {
  const uint32_t dims = static_cast<uint32_t>(state.range(0));
  const uint32_t count = 20000;
  std::mt19937 rng(1);
  std::normal_distribution<float> value(0.0f, 1.0f);
  std::vector<float> vectors(uint64_t{count} * dims);
  for (float& x : vectors) x = value(rng);
  const QuantizedSection q = quantize(vectors, dims, count, 0);
  QuantizedQuery query;
  query.prepare(q.mins, q.scales, std::span<const float>(vectors).first(dims), 1.0f);
  const DistanceKernels& k = kernels();
  uint32_t node = 0;
  for (auto _ : state) {
    const float sum = k.weighted_codes(query.weights.data(), q.codes.data() + uint64_t{node} * dims,
                                       dims);
    benchmark::DoNotOptimize(query.distance(sum, q.norms[node]));
    node = (node + 7919) % count;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(quantized_distance)->Arg(64)->Arg(128)->Arg(768);

void build_graph(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    Built b = build(d);
    state.counters["build_s"] = b.build_seconds;
    state.counters["payload_MB"] = static_cast<double>(b.payload.size()) / 1e6;
    state.counters["decoded_MB"] = static_cast<double>(b.graph->memory_bytes()) / 1e6;
    if (!graph_cache()) graph_cache() = std::move(b);
  }
  state.SetItemsProcessed(static_cast<int64_t>(d.count * state.iterations()));
}
BENCHMARK(build_graph)->Iterations(1)->Unit(benchmark::kSecond);

void decode(benchmark::State& state) {
  const Built& b = built();
  for (auto _ : state) benchmark::DoNotOptimize(decode_graph(b.payload));
}
BENCHMARK(decode)->Unit(benchmark::kMillisecond);

// One query per iteration, cycling through the queries: items per second is queries per second.
void knn(benchmark::State& state) {
  const Data& d = data();
  const Built& b = built();
  const uint32_t candidates = static_cast<uint32_t>(state.range(0));
  uint32_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(knn_search(*b.graph, d.query(q), d.k, candidates));
    if (++q == d.queries) q = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  uint64_t found = 0;
  for (uint32_t i = 0; i < d.queries; ++i) {
    const std::set<uint32_t> truth(d.truth.begin() + uint64_t{i} * d.k,
                                   d.truth.begin() + uint64_t{i + 1} * d.k);
    for (const Neighbour& hit : knn_search(*b.graph, d.query(i), d.k, candidates)) {
      found += truth.count(hit.node);
    }
  }
  state.counters["recall"] = static_cast<double>(found) / (uint64_t{d.queries} * d.k);
}
BENCHMARK(knn)
    ->Arg(10)->Arg(15)->Arg(20)->Arg(25)->Arg(30)->Arg(40)->Arg(50)->Arg(60)->Arg(80)->Arg(100)
    ->Arg(120)->Arg(150)->Arg(200)->Arg(250)->Arg(300)->Arg(400)->Arg(500)->Arg(600)->Arg(800)
    ->Arg(1000)->Arg(1200)->Arg(1600)->Arg(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesa
