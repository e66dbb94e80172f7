// Writes a few real segments into a directory, as the starting corpus of segment_fuzzer:
// text, keyword, numeric, nested, geo_point, geo_shape and dense_vector fields (vectors on every
// other document, so the graph has placeholder nodes), enough documents for several posting
// blocks, a two-level R-tree and upper graph levels.
#include <cstdio>
#include <string>

#include "kesa/core/json.h"
#include "kesa/mapping/mapping.h"
#include "kesa/segment/builder.h"

namespace {

// A point for most documents, and a shape of a kind that varies with the document.
std::string geo_values(int i) {
  const std::string x = std::to_string(i % 40);
  const std::string y = std::to_string(i % 23);
  std::string out;
  // One document in five has no "p" (every i with i % 5 == 4, such as 4, 9 and 14), so the
  // geo_point column also holds documents without a value.
  if (i % 5 != 4) out += R"(, "p": [)" + x + ", " + y + "]";
  // The shape kind cycles with i % 6, and the point follows from i % 40 and i % 23. For example, i
  // = 45 gives x = 5 and y = 22, a point [5, 22] and a MultiLineString through [5, 22].
  switch (i % 6) {
    case 0:
      return out + R"(, "s": {"type": "Point", "coordinates": [)" + x + ", " + y + "]}";
    case 1:
      // The envelope's second corner is offset by 3 on x and 2 on y from [x, y].
      return out + R"(, "s": {"type": "envelope", "coordinates": [[)" + x + ", " + y + "], [" +
             std::to_string(i % 40 + 3) + ", " + std::to_string(i % 23 + 2) + "]]}";
    case 2:
      return out + R"(, "s": {"type": "Polygon", "coordinates": [[[)" + x + ", " + y + "], [" +
             std::to_string(i % 40 + 4) + ", " + y + "], [" + x + ", " +
             std::to_string(i % 23 + 4) + R"(]]]})";
    case 3:
      return out + R"(, "s": {"type": "MultiLineString", "coordinates": [[[0, 0], [)" + x + ", " +
             y + R"(]], [[1, 1], [2, 3]]]})";
    case 4:
      // The collection's coordinates are fixed for every document. In the MultiPolygon, the second
      // ring lies inside the first.
      return out + R"(, "s": {"type": "GeometryCollection", "geometries": [
          {"type": "MultiPoint", "coordinates": [[1, 2], [3, 4]]},
          {"type": "MultiPolygon", "coordinates": [[[[0, 0], [9, 0], [9, 9], [0, 0]],
                                                    [[5, 1], [6, 1], [6, 2], [5, 1]]]]}]})";
    // When i % 6 == 5 there is no "s" at all.
    default:
      return out;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  // The field names match the keys that the document strings below produce. "c.w" names the
  // keyword inside the nested "c" objects.
  const char* mapping_json = R"({"properties": {"t": {"type": "text"}, "k": {"type": "keyword"},
      "n": {"type": "long"}, "f": {"type": "double"}, "b": {"type": "boolean"},
      "c": {"type": "nested"}, "c.w": {"type": "keyword"}, "p": {"type": "geo_point"},
      "s": {"type": "geo_shape"}, "v": {"type": "dense_vector", "dims": 4}}})";
  kesa::Mapping mapping = std::move(kesa::parse_mapping(*kesa::parse_json(mapping_json))).value();
  mapping.ensure_id_field();
  kesa::AnalyzerRegistry analyzers;
  // Each size writes its own file, named seed-1, seed-5 and seed-200.
  const int sizes[] = {1, 5, 200};
  for (int size : sizes) {
    // A new builder for each size, so every file holds only its own documents. The counter also
    // restarts at 100 for each file.
    kesa::SegmentBuilder builder(7, mapping, analyzers);
    uint64_t counter = 100;
    for (int i = 0; i < size; ++i) {
      // Only even documents get "v", whose second component i % 5 - 2 runs from -2 to 2. For
      // example, i = 6 gives [6, -1, 1, 1.500000].
      std::string doc = R"({"t": "alpha beta gamma )" + std::to_string(i % 13) +
                        R"(", "k": "key)" + std::to_string(i % 3) + R"(", "n": )" +
                        std::to_string(i * 7) + R"(, "f": )" + std::to_string(i * 0.5) +
                        R"(, "b": )" + (i % 2 ? "true" : "false") +
                        R"(, "c": [{"w": "x"}, {"w": "y"}])" + geo_values(i) +
                        (i % 2 ? std::string() :
                                 R"(, "v": [)" + std::to_string(i % 7) + ", " +
                                     std::to_string(i % 5 - 2) + ", 1, " +
                                     std::to_string(i * 0.25) + "]") +
                        "}";
      (void)builder.add_document(*kesa::parse_json(doc), counter);
    }
    auto bytes = builder.finish();
    const std::string path = std::string(argv[1]) + "/seed-" + std::to_string(size);
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return 1;
    std::fwrite(bytes->data(), 1, bytes->size(), out);
    std::fclose(out);
  }
  return 0;
}
