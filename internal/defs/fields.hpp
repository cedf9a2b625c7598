// Field tables of the API records.
//
// Each record of the control API is described once, in one X-macro table,
// and everything done with it is made from that table: its members, its
// JSON object (keys in table order) and its rows in the metrics. The table
// takes three row kinds:
//
//   #define VELM_DEMO_FIELDS(FIELD, REPEAT, EMBED) <backslash>
//     FIELD(common::UUID, ID, "id", {}) <backslash>
//     FIELD(uint64_t, InboundBytes, "inboundBytes", Metric("_inbound_bytes")) <backslash>
//     FIELD(double, FPS, OmitZero("fps"), {}) <backslash>
//     FIELD(std::string, Status, "status", {}, "ok") <backslash>
//     EMBED(APISRTStats, Stats) <backslash>
//     REPEAT("bytesReceived", InboundBytes, DeprecatedMetric("_bytes_received"))
//
//   struct Demo {
//     VELM_API_RECORD(VELM_DEMO_FIELDS)
//   };
//
// - FIELD(Type, Name, key, metric[, default]): a member. `key` is its JSON
//   key ("" for none; OmitZero(key) leaves it out while the value is its
//   type's zero). `metric` is the name of its metrics row after the
//   section's prefix (`Metric` for the current rows, `DeprecatedMetric` for
//   the deprecated ones, {} for none). An optional last argument is the
//   member's initial value.
// - REPEAT(key, Name, metric): one more JSON key or metrics row of the
//   member Name (the deprecated names of a value, or a metrics row in
//   another order than the JSON keys).
// - EMBED(Type, Name): a member that is itself a record; its rows are
//   written in place, as rows of this record.
//
// `VELM_API_RECORD` declares the members (the record stays an aggregate in
// table order), `VisitFields` (every row in table order, with its value),
// `CopyMatching` (the fields of another record with the same names) and
// `MarshalJSON`, defined in a .cpp file with `VELM_API_RECORD_JSON` of
// internal/defs/record_json.hpp, where the walks are.
#pragma once

#include <string_view>

namespace velm::defs::fields {

// The metrics row of a field: a name after the section's prefix, in the
// current or in the deprecated part of the section.
struct MetricRow {
  std::string_view suffix;
  bool deprecated = false;
  [[nodiscard]] constexpr bool Empty() const { return suffix.empty(); }
};

[[nodiscard]] constexpr MetricRow Metric(std::string_view suffix) { return {suffix, false}; }
[[nodiscard]] constexpr MetricRow DeprecatedMetric(std::string_view suffix) { return {suffix, true}; }

// The JSON key of a field.
struct Key {
  std::string_view name;
  bool omitZero = false;
  constexpr Key(const char* n) : name(n) {}  // NOLINT(google-explicit-constructor): rows write plain texts
  constexpr Key(std::string_view n, bool omit) : name(n), omitZero(omit) {}
};

[[nodiscard]] constexpr Key OmitZero(std::string_view key) { return {key, true}; }

// What a walk knows of one row.
struct Row {
  std::string_view name;  // the member's name
  Key key;
  MetricRow metric;
};

}  // namespace velm::defs::fields

#define VELM_API_FIELD_MEMBER(T, N, K, M, ...) T N{__VA_ARGS__};
#define VELM_API_FIELD_NONE(...)
#define VELM_API_FIELD_VISIT(T, N, K, M, ...) \
  visitor(::velm::defs::fields::Row{#N, ::velm::defs::fields::Key(K), ::velm::defs::fields::MetricRow(M)}, self.N);
#define VELM_API_REPEAT_VISIT(K, N, M) \
  visitor(::velm::defs::fields::Row{#N, ::velm::defs::fields::Key(K), ::velm::defs::fields::MetricRow(M)}, self.N);
#define VELM_API_FIELD_COPY_MATCHING(T, N, K, M, ...) \
  if constexpr (requires { this->N = src.N; }) this->N = src.N;
#define VELM_API_EMBED_MEMBER(T, N) T N{};
#define VELM_API_EMBED_VISIT(T, N) T::VisitFields(self.N, visitor);

// The members and walks of a record; `FIELDS` is its table.
#define VELM_API_RECORD(FIELDS)                                                    \
  FIELDS(VELM_API_FIELD_MEMBER, VELM_API_FIELD_NONE, VELM_API_EMBED_MEMBER)        \
  /* Calls visitor(const fields::Row&, value) for every row, in table order. */    \
  template <typename Self, typename Visitor>                                       \
  static void VisitFields(Self& self, Visitor&& visitor) {                         \
    using namespace ::velm::defs::fields; /* Metric, DeprecatedMetric, OmitZero */ \
    FIELDS(VELM_API_FIELD_VISIT, VELM_API_REPEAT_VISIT, VELM_API_EMBED_VISIT)      \
  }                                                                                \
  /* Copies every field of the table that `src` has under the same name and */     \
  /* type (the counters of a protocol stack's own statistics). */                  \
  template <typename Src>                                                          \
  void CopyMatching(const Src& src) {                                              \
    FIELDS(VELM_API_FIELD_COPY_MATCHING, VELM_API_FIELD_NONE, VELM_API_FIELD_NONE) \
  }                                                                                \
  [[nodiscard]] ::velm::defs::JSON MarshalJSON() const;
