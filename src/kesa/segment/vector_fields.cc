/*
 * Keeps one graph builder per dense_vector field with positive dims and feeds it in two steps per
 * document. prepare() reads and checks each field's vector into the field's pending buffer, and
 * add() inserts the pending vectors under the document number, padding earlier vectorless
 * documents with placeholders. finish() encodes each built graph and wraps the results in the
 * vectors component.
 */
#include "kesa/segment/vector_fields.h"

#include <algorithm>
#include <cmath>

#include "kesa/vector/vectors_component.h"

namespace kesa {

VectorFields::VectorFields(const Mapping& mapping) : mapping_(mapping) {
  const auto& defs = mapping.fields();
  for (size_t i = 0; i < defs.size(); ++i) {
    if (defs[i].type == FieldType::kDenseVector && defs[i].dims > 0) {
      // Fields with zero dims get no slot, so their values are never read here.
      fields_.push_back(Field{i, &defs[i], nullptr, {}, false});
    }
  }
}

VectorFields::~VectorFields() = default;

Result<void> VectorFields::prepare(const Object& members) {
  for (Field& field : fields_) {
    field.has_pending = false;
    const Value* value = members.find(field.def->name);
    // A member reaches the field its name looks up, as every other member does.
    if (value == nullptr || mapping_.lookup(field.def->name) != field.field) continue;
    // When read_vector_value returns false, the member contributes no vector and raises no error.
    if (!read_vector_value(*value, field.pending)) continue;
    const uint64_t dims = field.def->dims;
    const auto finite = [](float x) { return std::isfinite(x); };
    std::string problem;
    if (field.pending.size() != dims) {
      problem = "dense_vector field \"" + field.def->name + "\" has dims " + std::to_string(dims) +
                ", got a vector of " + std::to_string(field.pending.size()) + " elements";
    } else if (!std::all_of(field.pending.begin(), field.pending.end(), finite)) {
      problem = "dense_vector field \"" + field.def->name +
                "\": every element must be a finite 32-bit float";
    }
    if (problem.empty()) {
      field.has_pending = true;
    } else if (!skip_invalid_) {
      // Every pending flag is cleared on failure so that a later add() inserts none of the refused
      // document's vectors.
      for (Field& f : fields_) f.has_pending = false;
      return Error::invalid_query(problem);
    }
  }
  return {};
}

void VectorFields::add(uint32_t doc) {
  for (Field& field : fields_) {
    if (!field.has_pending) continue;
    field.has_pending = false;
    if (!field.graph) {
      field.graph = std::make_unique<GraphBuilder>(static_cast<uint32_t>(field.def->dims));
    }
    while (field.graph->node_count() < doc) field.graph->insert_placeholder();
    field.graph->insert(field.pending);
  }
}

Result<Bytes> VectorFields::finish() {
  std::vector<VectorPayload> entries;
  for (Field& field : fields_) {
    if (!field.graph) continue;
    KESA_ASSIGN_OR_RETURN(Bytes payload, encode_vectors(*field.graph));
    // The graph is released as soon as it is encoded.
    field.graph.reset();
    entries.push_back(VectorPayload{static_cast<uint16_t>(field.field), std::move(payload)});
  }
  if (entries.empty()) return Bytes();
  return encode_vectors_component(entries);
}

}  // namespace kesa
