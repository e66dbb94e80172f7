#include "kesa/segment/builder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "kesa/core/date.h"
#include "kesa/core/decimal.h"
#include "kesa/core/ip_address.h"
#include "kesa/core/json.h"
#include "kesa/segment/format.h"
#include "kesa/segment/inverted_index.h"
#include "kesa/segment/norms.h"
#include "kesa/segment/postings.h"
#include "kesa/segment/term_table.h"

namespace kesa {

namespace {

std::string hex_id(uint64_t value) {
  char buffer[17];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  return std::string(buffer, end);
}

// The value as a single term: a string as it is (no copy), anything else as its JSON text, held
// in `storage`.
std::string_view value_text(const Value& value, std::string& storage) {
  if (value.is_string()) return value.as_string();
  storage = to_json(value);
  return storage;
}

bool is_scalar(const Value& value) { return !value.is_array() && !value.is_object(); }

// The value a single-valued column takes from a member: the value itself, or the first element
// of an array (none for an empty one).
const Value* column_source(const Value& value) {
  if (!value.is_array()) return &value;
  return value.as_array().empty() ? nullptr : &value.as_array().front();
}

// The value whose text a keyword column keeps: the value (an object as its JSON text), or an
// array's first element when that is a scalar; none for null.
const Value* keyword_column_source(const Value& value) {
  const Value* single = column_source(value);
  if (single == nullptr || single->is_null()) return nullptr;
  return single == &value || is_scalar(*single) ? single : nullptr;
}

// An integer field's value: integers as they are, fractions truncated toward zero, strings that
// are decimal integers read as such. A number outside the signed 64-bit range, NaN and anything
// else give no value: storing 0 instead would make up a value the document never had.
std::optional<int64_t> integer_value(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kSigned:
      return value.as_signed();
    case Value::Kind::kUnsigned:
      if (value.as_unsigned() > uint64_t{INT64_MAX}) return std::nullopt;
      return static_cast<int64_t>(value.as_unsigned());
    case Value::Kind::kDouble: {
      const double truncated = std::trunc(value.as_double());
      // [-2^63, 2^63): exactly the doubles that convert to int64 without overflow.
      if (!(truncated >= -0x1p63 && truncated < 0x1p63)) return std::nullopt;
      return static_cast<int64_t>(truncated);
    }
    case Value::Kind::kString:
      return parse_integer(value.as_string());
    default:
      return std::nullopt;
  }
}

// A float or double field's value: any finite number, or a string that is a decimal number.
std::optional<double> float_value(const Value& value) {
  if (value.is_number()) {
    const double number = value.to_double();
    if (std::isnan(number)) return std::nullopt;
    return number;
  }
  if (value.is_string()) return parse_decimal(value.as_string());
  return std::nullopt;
}

uint8_t field_flags(const FieldDef& field) {
  return static_cast<uint8_t>((field.store ? kFieldFlagStore : 0) |
                              (field.index ? kFieldFlagIndex : 0) |
                              (field.doc_values ? kFieldFlagDocValues : 0) |
                              (field.norms ? kFieldFlagNorms : 0));
}

}  // namespace

uint32_t max_segment_docs() { return kMaxBlockListDocs; }

bool keeps_column(const FieldDef& field) {
  // The _id field always keeps its ids as a column, whatever its doc_values parameter says.
  return field.doc_values || field.name == kIdField;
}

std::vector<FieldRecord> segment_field_records(const Mapping& mapping) {
  const auto& defs = mapping.fields();
  std::vector<FieldRecord> records;
  records.reserve(defs.size());
  for (size_t f = 0; f < defs.size(); ++f) {
    records.push_back(
        FieldRecord{static_cast<uint16_t>(f), defs[f].name, defs[f].type, field_flags(defs[f])});
  }
  return records;
}

Bytes assemble_segment(uint64_t segment_id, uint32_t doc_count,
                       const std::vector<FieldRecord>& records,
                       const std::optional<RootBitmap>& root_bitmap,
                       const SegmentComponents& parts) {
  std::vector<ComponentBytes> components;
  if (!parts.inverted.empty()) components.push_back({ComponentType::kInvertedIndex, parts.inverted});
  if (!parts.columnar.empty()) components.push_back({ComponentType::kColumnar, parts.columnar});
  if (!parts.vectors.empty()) components.push_back({ComponentType::kVectors, parts.vectors});
  if (!parts.geo.empty()) components.push_back({ComponentType::kGeo, parts.geo});
  components.push_back({ComponentType::kDocStore, parts.doc_store});
  return encode_segment(segment_id, doc_count, records, root_bitmap, components);
}

// One document's run in a field's token log: it begins where the previous run ended and ends
// before `end`.
struct SegmentBuilder::DocTokens {
  uint32_t doc = 0;
  uint64_t end = 0;
};

struct SegmentBuilder::FieldState {
  const FieldDef* def = nullptr;
  bool positional = false;
  const Analyzer* analyzer = nullptr;
  // The field's terms, and a log of its tokens in document order: while documents are added,
  // each token costs one term lookup and sequential appends; finish() groups the log by term.
  TermTable terms;
  std::vector<uint32_t> token_terms;
  std::vector<uint32_t> token_positions;  // positional fields only
  std::vector<DocTokens> doc_tokens;      // one entry per document with tokens
  // One token count per document once the field received its first token list.
  std::vector<uint32_t> lengths;
  bool has_lengths = false;
  // One entry per document for doc_values fields and the _id field.
  bool has_column = false;
  std::vector<ColumnValue> column;
  // Multi-fields of this field (indexes into fields_).
  std::vector<size_t> multi_fields;
};

// What one document has given each field so far: tokens go straight into the fields' token
// logs as they are analysed, and this keeps the token counts, the next position and the column
// values until accumulate() records them. Several token lists of one field are merged:
// positions continue after the previous list and lengths add up.
struct SegmentBuilder::DocumentTokens {
  struct FieldTokens {
    uint32_t length = 0;
    bool received = false;
    uint32_t next_position = 0;
  };
  std::vector<FieldTokens> fields;
  std::vector<ColumnValue> columns;
  std::vector<bool> column_set;
  TokenList scratch;
  // copy_to targets and the member values they copy, indexed after all members.
  std::vector<std::pair<size_t, const Value*>> copies;
  std::string text;  // JSON text of a non-string value indexed as one term

  void reset(size_t field_count) {
    fields.assign(field_count, FieldTokens());
    columns.assign(field_count, ColumnValue());
    column_set.assign(field_count, false);
  }
  // The first column value set for a field in one document is the one kept.
  void set_column(size_t field, ColumnValue value) {
    if (column_set[field]) return;
    column_set[field] = true;
    columns[field] = std::move(value);
  }
};

SegmentBuilder::SegmentBuilder(uint64_t segment_id, const Mapping& mapping,
                               const AnalyzerRegistry& analyzers)
    : segment_id_(segment_id),
      mapping_(mapping),
      analyzers_(analyzers),
      vectors_(mapping),
      scratch_(std::make_unique<DocumentTokens>()) {
  const auto& defs = mapping.fields();
  fields_.resize(defs.size());
  for (size_t i = 0; i < defs.size(); ++i) {
    FieldState& state = fields_[i];
    state.def = &defs[i];
    state.positional = defs[i].type == FieldType::kText;
    state.analyzer = &analyzers.get(analyzer_name(defs[i]));
    state.has_column = keeps_column(defs[i]);
    if (defs[i].type == FieldType::kNested) has_nested_ = true;
    if (defs[i].type == FieldType::kGeoPoint) geo_.add_point_field(static_cast<uint16_t>(i));
    if (defs[i].type == FieldType::kGeoShape) geo_.add_shape_field(static_cast<uint16_t>(i));
  }
  for (size_t i = 0; i < defs.size(); ++i) {
    if (!defs[i].parent) continue;
    if (auto parent = mapping.lookup(*defs[i].parent)) fields_[*parent].multi_fields.push_back(i);
  }
}

SegmentBuilder::~SegmentBuilder() = default;

uint64_t SegmentBuilder::documents_in(const Value& document) const {
  uint64_t count = 1;
  if (!has_nested_ || !document.is_object()) return count;
  for (const Member& member : document.as_object()) {
    auto field = mapping_.lookup(member.key);
    if (!field || fields_[*field].def->type != FieldType::kNested || !member.value.is_array()) {
      continue;
    }
    for (const Value& element : member.value.as_array()) count += element.is_object();
  }
  return count;
}

void SegmentBuilder::add_token(FieldState& field, std::string_view text, uint32_t position) {
  // Terms longer than the dictionary's 16-bit length are not indexed.
  if (text.size() > kMaxTermBytes) return;
  field.token_terms.push_back(field.terms.find_or_add(text));
  if (field.positional) field.token_positions.push_back(position);
}

void SegmentBuilder::index_tokens(size_t field, DocumentTokens& doc, std::string_view text) {
  auto& target = doc.fields[field];
  FieldState& state = fields_[field];
  TokenList& tokens = doc.scratch;
  state.analyzer->analyze(text, tokens);
  uint32_t next = target.next_position;
  for (const Token& token : tokens) {
    const uint32_t position = target.next_position + token.position;
    next = std::max(next, position + 1);
    add_token(state, token.text, position);
  }
  target.length += static_cast<uint32_t>(tokens.size());
  target.received = true;
  target.next_position = next;
}

void SegmentBuilder::index_single_token(size_t field, DocumentTokens& doc, std::string_view text) {
  auto& target = doc.fields[field];
  add_token(fields_[field], text, target.next_position);
  target.length += 1;
  target.received = true;
  target.next_position += 1;
}

void SegmentBuilder::index_keyword_value(size_t field, DocumentTokens& doc, const Value& value) {
  if (!value.is_array()) {
    index_single_token(field, doc, value_text(value, doc.text));
    return;
  }
  for (const Value& element : value.as_array()) {
    if (is_scalar(element)) index_single_token(field, doc, value_text(element, doc.text));
  }
}

void SegmentBuilder::index_text_value(size_t field, DocumentTokens& doc, const Value& value,
                                      bool any_scalar) {
  const auto analysable = [any_scalar](const Value& v) {
    return any_scalar ? is_scalar(v) : v.is_string();
  };
  if (!value.is_array()) {
    if (analysable(value)) index_tokens(field, doc, value_text(value, doc.text));
    return;
  }
  bool first = true;
  for (const Value& element : value.as_array()) {
    if (!analysable(element)) continue;
    if (!first) doc.fields[field].next_position += kArrayPositionGap;
    first = false;
    index_tokens(field, doc, value_text(element, doc.text));
  }
}

void SegmentBuilder::apply_field(size_t field, const Value& value, DocumentTokens& doc) {
  const FieldDef& def = *fields_[field].def;
  const bool index = def.index;
  const bool doc_values = def.doc_values;
  // Column-only types keep one value per document: an array gives its first element.
  const Value* single = column_source(value);
  switch (def.type) {
    case FieldType::kText:
      if (index) index_text_value(field, doc, value, false);
      break;
    case FieldType::kKeyword:
      if (doc_values && keyword_column_source(value) != nullptr) {
        doc.set_column(field, std::string(value_text(*keyword_column_source(value), doc.text)));
      }
      if (index) index_keyword_value(field, doc, value);
      break;
    case FieldType::kIp: {
      // Every address of an array is a term; the column keeps the first element's.
      const auto add_address = [&](const Value& element, bool column) {
        if (!element.is_string()) return;
        auto address = parse_ip(element.as_string());
        if (!address) return;
        if (doc_values && column) {
          if (auto v4 = address->ipv4_value()) doc.set_column(field, static_cast<int64_t>(*v4));
        }
        if (index) index_single_token(field, doc, address->canonical_text());
      };
      if (!value.is_array()) {
        add_address(value, true);
        break;
      }
      for (const Value& element : value.as_array()) add_address(element, &element == single);
      break;
    }
    case FieldType::kInteger:
    case FieldType::kLong:
      if (!doc_values || single == nullptr) break;
      if (auto number = integer_value(*single)) doc.set_column(field, *number);
      break;
    case FieldType::kFloat:
    case FieldType::kDouble:
      if (!doc_values || single == nullptr) break;
      if (auto number = float_value(*single)) doc.set_column(field, *number);
      break;
    case FieldType::kBoolean:
      if (doc_values && single != nullptr && single->is_bool()) {
        doc.set_column(field, single->as_bool());
      }
      break;
    case FieldType::kTokenCount:
      if (doc_values && single != nullptr) {
        TokenList& tokens = doc.scratch;
        fields_[field].analyzer->analyze(single->is_string() ? std::string_view(single->as_string())
                                                             : std::string_view(),
                                         tokens);
        doc.set_column(field, static_cast<int64_t>(tokens.size()));
      }
      break;
    case FieldType::kDate:
      // Dates become epoch milliseconds: integers as they are, ISO 8601 strings converted.
      if (!doc_values || single == nullptr) break;
      if (single->is_signed()) {
        doc.set_column(field, single->as_signed());
      } else if (single->is_unsigned() && single->as_unsigned() <= uint64_t{INT64_MAX}) {
        doc.set_column(field, static_cast<int64_t>(single->as_unsigned()));
      } else if (single->is_string()) {
        if (auto millis = parse_iso8601_millis(single->as_string())) {
          doc.set_column(field, *millis);
        }
      }
      break;
    case FieldType::kGeoPoint:
    case FieldType::kGeoShape:
      geo_.add_value(static_cast<uint16_t>(field), doc_count_, value);
      break;
    case FieldType::kDenseVector:
      // Handed to the per-field vector builders once those exist.
    case FieldType::kNested:
      break;
  }
}

Result<uint64_t> SegmentBuilder::add_document(const Value& document, uint64_t& id_counter) {
  if (!document.is_object()) return Error::invalid_query("document must be a JSON object");
  const uint64_t added = documents_in(document);
  if (added > max_segment_docs() || doc_count_ > max_segment_docs() - added) {
    return Error::invalid_query("segment document limit reached: " + std::to_string(added) +
                                " documents do not fit");
  }
  KESA_TRY(vectors_.prepare(document.as_object()));
  std::string source = to_json(document);
  const uint64_t cost = source.size();

  const Object& members = document.as_object();
  std::string id;
  if (const Value* given = members.find(kIdField); given != nullptr && given->is_string()) {
    id = given->as_string();
  } else {
    id = hex_id(id_counter++);
  }

  DocumentTokens& doc = *scratch_;
  doc.reset(fields_.size());
  if (auto id_field = mapping_.lookup(kIdField)) {
    doc.set_column(*id_field, id);
    index_single_token(*id_field, doc, id);
  }

  // Members in key order; copy_to targets are collected and indexed after all members.
  doc.copies.clear();
  for (const Member& member : members) {
    auto field = mapping_.lookup(member.key);
    if (!field) continue;
    apply_field(*field, member.value, doc);
    for (const std::string& target : fields_[*field].def->copy_to) {
      if (auto target_field = mapping_.lookup(target)) {
        doc.copies.emplace_back(*target_field, &member.value);
      }
    }
  }
  for (const auto& [target, value] : doc.copies) {
    const FieldDef& def = *fields_[target].def;
    if (!def.index) continue;
    if (def.type == FieldType::kKeyword) {
      index_keyword_value(target, doc, *value);
    } else if (def.type == FieldType::kText) {
      // A copy is text: non-string scalars are analysed as their JSON text.
      index_text_value(target, doc, *value, true);
    }
  }
  // Multi-fields read their source field's member.
  for (size_t source = 0; source < fields_.size(); ++source) {
    if (fields_[source].multi_fields.empty()) continue;
    const Value* value = members.find(fields_[source].def->name);
    if (value == nullptr) continue;
    for (size_t sub : fields_[source].multi_fields) {
      const FieldDef& def = *fields_[sub].def;
      if (def.type == FieldType::kKeyword) {
        if (def.doc_values && keyword_column_source(*value) != nullptr) {
          doc.set_column(sub, std::string(value_text(*keyword_column_source(*value), doc.text)));
        }
        if (def.index) index_keyword_value(sub, doc, *value);
      } else if (def.type == FieldType::kText && def.index) {
        index_text_value(sub, doc, *value, false);
      }
    }
  }

  accumulate(doc);
  doc_store_.append_source(source);
  const uint32_t parent = doc_count_++;
  vectors_.add(parent);
  if (has_nested_) {
    root_flags_.resize(doc_count_, false);
    root_flags_[parent] = true;
  }

  // Nested children follow their parent, with "{}" as their stored source.
  if (has_nested_) {
    for (const Member& member : members) {
      auto field = mapping_.lookup(member.key);
      if (!field || fields_[*field].def->type != FieldType::kNested || !member.value.is_array()) {
        continue;
      }
      for (const Value& element : member.value.as_array()) {
        if (!element.is_object()) continue;
        doc.reset(fields_.size());
        for (const Member& child_member : element.as_object()) {
          auto sub = mapping_.lookup(member.key + "." + child_member.key);
          if (!sub) continue;
          // A child's fields get their terms and column values as a top-level document's do,
          // so that term and range queries on any scalar field match inside a nested query.
          // Points, shapes and vectors are kept for top-level documents only.
          switch (fields_[*sub].def->type) {
            case FieldType::kGeoPoint:
            case FieldType::kGeoShape:
            case FieldType::kDenseVector:
            case FieldType::kNested:
              break;
            default:
              apply_field(*sub, child_member.value, doc);
          }
        }
        accumulate(doc);
        doc_store_.append_source("{}");
        ++doc_count_;
        root_flags_.push_back(false);
      }
    }
  }
  return cost;
}

// Records one document's token counts and column values, and closes its run of the token logs.
void SegmentBuilder::accumulate(DocumentTokens& doc) {
  const uint32_t doc_number = doc_count_;
  for (size_t f = 0; f < fields_.size(); ++f) {
    FieldState& field = fields_[f];
    auto& tokens = doc.fields[f];
    const uint64_t logged = field.token_terms.size();
    if (logged > (field.doc_tokens.empty() ? 0 : field.doc_tokens.back().end)) {
      field.doc_tokens.push_back(DocTokens{doc_number, logged});
    }
    if (tokens.received && !field.has_lengths) {
      field.has_lengths = true;
      field.lengths.assign(doc_number, 0);
    }
    if (field.has_lengths) field.lengths.push_back(tokens.received ? tokens.length : 0);
    if (field.has_column) {
      field.column.resize(doc_number);
      field.column.push_back(std::move(doc.columns[f]));
    }
  }
}

Result<Bytes> SegmentBuilder::finish() {
  const uint32_t doc_count = doc_count_;

  InvertedIndexWriter inverted;
  ColumnarWriter columnar;
  // Scratch reused by every field: the token log grouped by term (a stable counting sort, so
  // each term's tokens stay in document order and, within a document, in token order), and the
  // postings built from it.
  std::vector<uint64_t> term_starts;
  std::vector<uint32_t> grouped_docs;
  std::vector<uint32_t> grouped_positions;
  std::vector<DocFreq> doc_freqs;
  std::vector<DocPositions> positional_docs;
  std::vector<TermPostings> terms;
  std::vector<uint8_t> norms;
  for (size_t f = 0; f < fields_.size(); ++f) {
    FieldState& field = fields_[f];
    if (field.has_lengths) field.lengths.resize(doc_count, 0);
    if (field.has_column) field.column.resize(doc_count);
    const size_t term_count = field.terms.size();
    if (term_count == 0) continue;

    norms.resize(doc_count);
    for (uint32_t d = 0; d < doc_count; ++d) norms[d] = encode_norm(field.lengths[d]);
    const Bytes norms_block = encode_norms_block(static_cast<uint16_t>(f), norms);

    const size_t token_count = field.token_terms.size();
    term_starts.assign(term_count + 1, 0);
    for (uint32_t t : field.token_terms) ++term_starts[t + 1];
    for (size_t t = 0; t < term_count; ++t) term_starts[t + 1] += term_starts[t];
    grouped_docs.resize(token_count);
    if (field.positional) grouped_positions.resize(token_count);
    {
      // term_starts[t] serves as term t's write cursor, ending at the start of term t + 1.
      uint64_t i = 0;
      for (const DocTokens& run : field.doc_tokens) {
        for (; i < run.end; ++i) {
          const uint64_t slot = term_starts[field.token_terms[i]]++;
          grouped_docs[slot] = run.doc;
          if (field.positional) grouped_positions[slot] = field.token_positions[i];
        }
      }
      // Shift the cursors back into starts: term t now starts where term t - 1 ended.
      for (size_t t = term_count; t > 0; --t) term_starts[t] = term_starts[t - 1];
      term_starts[0] = 0;
    }
    // Each term's tokens become one posting per document; positional postings point into the
    // grouped positions. Both vectors hold at most one entry per token, so the spans taken from
    // them stay valid.
    doc_freqs.clear();
    positional_docs.clear();
    if (field.positional) {
      positional_docs.reserve(token_count);
    } else {
      doc_freqs.reserve(token_count);
    }
    terms.resize(term_count);
    for (size_t t = 0; t < term_count; ++t) {
      TermPostings& entry = terms[t];
      entry = TermPostings();
      entry.term = field.terms.term(static_cast<uint32_t>(t));
      const uint64_t begin = term_starts[t];
      const uint64_t end = term_starts[t + 1];
      if (field.positional) {
        const size_t first = positional_docs.size();
        for (uint64_t k = begin; k < end;) {
          const uint32_t doc = grouped_docs[k];
          uint64_t run_end = k + 1;
          while (run_end < end && grouped_docs[run_end] == doc) ++run_end;
          positional_docs.push_back(
              DocPositions{doc, std::span<const uint32_t>(grouped_positions.data() + k,
                                                          static_cast<size_t>(run_end - k))});
          k = run_end;
        }
        entry.positional_docs = std::span<const DocPositions>(positional_docs.data() + first,
                                                              positional_docs.size() - first);
      } else {
        const size_t first = doc_freqs.size();
        for (uint64_t k = begin; k < end; ++k) {
          if (doc_freqs.size() > first && doc_freqs.back().doc == grouped_docs[k]) {
            ++doc_freqs.back().freq;
          } else {
            doc_freqs.push_back(DocFreq{grouped_docs[k], 1});
          }
        }
        entry.docs = std::span<const DocFreq>(doc_freqs.data() + first, doc_freqs.size() - first);
      }
    }
    KESA_TRY(inverted.add_field(static_cast<uint16_t>(f), field.positional, terms,
                                std::span<const uint8_t>(norms_block)));
    // The field's log is no longer needed; release it before the next field's grouping.
    field.token_terms = {};
    field.token_positions = {};
    field.doc_tokens = {};
  }
  for (size_t f = 0; f < fields_.size(); ++f) {
    if (fields_[f].has_column) columnar.add_column(static_cast<uint16_t>(f), fields_[f].column);
  }

  SegmentComponents parts;
  if (inverted.section_count() > 0) parts.inverted = inverted.finish();
  if (columnar.column_count() > 0) parts.columnar = columnar.finish();
  KESA_ASSIGN_OR_RETURN(parts.vectors, vectors_.finish());
  parts.geo = geo_.finish(doc_count);
  parts.doc_store = doc_store_.finish();

  std::optional<RootBitmap> root_bitmap;
  if (has_nested_ && doc_count > 0) {
    RootBitmap bitmap;
    bitmap.bit_count = doc_count;
    bitmap.bits.assign((uint64_t{doc_count} + 7) / 8, 0);
    for (uint32_t d = 0; d < doc_count && d < root_flags_.size(); ++d) {
      if (root_flags_[d]) bitmap.bits[d >> 3] |= static_cast<uint8_t>(1u << (d & 7));
    }
    root_bitmap = std::move(bitmap);
  }
  Bytes segment =
      assemble_segment(segment_id_, doc_count, segment_field_records(mapping_), root_bitmap, parts);
  fields_.clear();
  root_flags_.clear();
  geo_ = GeoComponentBuilder();
  doc_count_ = 0;
  return segment;
}

}  // namespace kesa
