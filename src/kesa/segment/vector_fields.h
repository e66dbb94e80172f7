// The segment builder's vector side: one graph builder per dense_vector field with dims > 0,
// created with the field's first vector. A document's vectors are read and checked first
// (prepare), before the builder changes anything, and inserted once the document has its
// number (add); documents without a vector, nested children included, become placeholder nodes
// so that node numbers stay document numbers. finish() encodes the vectors component.
// Used by one thread at a time, like the builder that owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kesa/core/codec.h"
#include "kesa/core/result.h"
#include "kesa/core/value.h"
#include "kesa/mapping/mapping.h"
#include "kesa/vector/hnsw.h"

namespace kesa {

class VectorFields {
 public:
  explicit VectorFields(const Mapping& mapping);
  ~VectorFields();

  // Reads the document's vector values. A vector whose length is not its field's dims, or with
  // a component that is not a finite 32-bit float, fails with InvalidQuery and nothing changes
  // (unless skip_invalid(), when such a vector is left out instead).
  Result<void> prepare(const Object& members);
  // Inserts the vectors prepared last as the nodes of document `doc`.
  void add(uint32_t doc);
  // Merges re-add documents that were accepted before: a vector the checks refuse is left out
  // of the graph instead of failing the merge.
  void skip_invalid() { skip_invalid_ = true; }

  // The vectors component, empty when no field received a vector.
  Result<Bytes> finish();

 private:
  struct Field {
    size_t field = 0;  // position in the mapping
    const FieldDef* def = nullptr;
    std::unique_ptr<GraphBuilder> graph;  // created with the first vector
    std::vector<float> pending;
    bool has_pending = false;
  };

  const Mapping& mapping_;
  std::vector<Field> fields_;
  bool skip_invalid_ = false;
};

}  // namespace kesa
