// Field descriptors of the configuration records.
//
// Everything the configuration does with a record (strict JSON decoding,
// field-ordered JSON encoding, environment overrides, defaults, field
// copying between a record and its views) rests on knowing the record's
// fields. Each record therefore declares its fields once, in one X-macro
// table, and the record, its views and every generic walk are generated
// from that table:
//
//   #define VELM_DEMO_FIELDS(SETTING, SECTION, INTERNAL) <backslash>
//     SETTING(LogLevel, "logLevel", conf::LogLevel, conf::LogLevel::Info) <backslash>
//     SETTING(ReadBufferCount, "readBufferCount", std::optional<int64_t>, {}) <backslash>
//     SETTING(Origins, "origins", std::vector<std::string>, (std::vector<std::string>{"*"})) <backslash>
//     SECTION(PathDefaults, "pathDefaults", conf::Path, conf::Path::WithDefaults()) <backslash>
//     INTERNAL(Paths, conf::PathMap, {})
//
//   struct Demo {
//     VELM_CONF_RECORD(Demo, VELM_DEMO_FIELDS)
//   };
//
// Row kinds:
// - SETTING(Name, "key", Type, Default): a keyed setting. A nullable
//   (deprecated) setting has the type std::optional<T>.
// - SECTION(Name, "key", Type, Default): a keyed field that the global views
//   leave out (the path defaults and the path entries of `Conf`).
// - INTERNAL(Name, Type, Default): a field without key, set by the program at
//   run time; it is never read from or written to a document or the
//   environment.
//
// Types that share their name with a field must be written qualified
// (conf::LogLevel), because a member may not change the meaning of a name
// used before it in the class. Defaults that hold commas are parenthesised.
//
// `VELM_CONF_RECORD` gives the record its members (zero-initialised),
// `VisitFields` (the keyed fields in table order, each with its descriptor),
// `SetDefaults`, `WithDefaults`, `Clone` and field-wise equality. Copies are deep by
// construction: records hold values, lists, optionals and maps, never
// shared references (the one exception, a compiled path expression, never
// changes).
//
// A record with hundreds of fields (`Conf`, `Path`) is declared with
// `VELM_CONF_RECORD_DECLARE` instead, and its functions, special members
// included, are defined once in its .cpp file with `VELM_CONF_RECORD_DEFINE`,
// so that every file that includes the record does not compile them again.
// The views of such records (`VELM_CONF_VIEW`, `VELM_CONF_OPTIONAL_VIEW`)
// are declared the same way and defined with `VELM_CONF_VIEW_DEFINE`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"

namespace velm::conf::fields {

// What the generic walks know of one keyed field.
struct Info {
  std::string_view name;  // the member's name
  std::string_view key;   // the JSON key; the environment variable is the key upper-cased
};

template <typename T>
inline constexpr bool IsOptional = false;
template <typename T>
inline constexpr bool IsOptional<std::optional<T>> = true;

template <typename T>
inline constexpr bool IsVector = false;
template <typename T, typename A>
inline constexpr bool IsVector<std::vector<T, A>> = true;

template <typename T>
inline constexpr bool IsMap = false;
template <typename K, typename V, typename C, typename A>
inline constexpr bool IsMap<std::map<K, V, C, A>> = true;

// The nullable form of a type: T itself when it is already optional.
template <typename T>
using Nullable = std::conditional_t<IsOptional<T>, T, std::optional<T>>;

namespace detail {
// A visitor that accepts any field, to test for `VisitFields`.
struct AnyVisitor {
  template <typename T>
  common::Status operator()(const Info&, T&) const;
};
}  // namespace detail

// A record declared with a field table.
template <typename T>
concept Record = requires(T& t) {
  { T::VisitFields(t, detail::AnyVisitor{}) } -> std::same_as<common::Status>;
};

// The copy rule between a record and its views: a plain source field is
// always copied; a nullable one only when present, into a nullable
// destination as is, into a plain one as its value.
template <typename T>
void CopyField(T& dst, const T& src) {
  dst = src;
}
template <typename T>
void CopyField(std::optional<T>& dst, const std::optional<T>& src) {
  if (src) dst = src;
}
template <typename T>
void CopyField(T& dst, const std::optional<T>& src) {
  if (src) dst = *src;
}
template <typename T>
void CopyField(std::optional<T>& dst, const T& src) {
  dst = src;
}

}  // namespace velm::conf::fields

// Row expanders. NONE drops a row of either shape.
#define VELM_FIELD_NONE(...)
#define VELM_FIELD_MEMBER(Name, Key, Type, Default) Type Name{};
#define VELM_FIELD_NULLABLE_MEMBER(Name, Key, Type, Default) ::velm::conf::fields::Nullable<Type> Name{};
#define VELM_FIELD_INTERNAL_MEMBER(Name, Type, Default) Type Name{};
#define VELM_FIELD_VISIT(Name, Key, Type, Default)                                  \
  if (auto status_ = visitor(::velm::conf::fields::Info{#Name, Key}, self.Name); !status_) { \
    return status_;                                                                 \
  }
#define VELM_FIELD_DEFAULT(Name, Key, Type, Default) Name = Default;
#define VELM_FIELD_INTERNAL_DEFAULT(Name, Type, Default) Name = Default;
#define VELM_FIELD_COPY(Name, Key, Type, Default) \
  if constexpr (requires { dst.Name; src.Name; }) ::velm::conf::fields::CopyField(dst.Name, src.Name);
#define VELM_FIELD_INTERNAL_COPY(Name, Type, Default) \
  if constexpr (requires { dst.Name; src.Name; }) ::velm::conf::fields::CopyField(dst.Name, src.Name);
#define VELM_FIELD_EQUAL(Name, Key, Type, Default) &&a.Name == b.Name
#define VELM_FIELD_INTERNAL_EQUAL(Name, Type, Default) &&a.Name == b.Name

// The keyed-field walk shared by a record and its views. `Visitor` is called
// as visitor(const Info&, Field&) and returns a Status; the walk stops at the
// first failure.
#define VELM_CONF_VISIT_FIELDS(FIELDS, SECTION_VISIT)                        \
  template <typename Self, typename Visitor>                                 \
  static ::common::Status VisitFields(Self& self, Visitor&& visitor) {       \
    FIELDS(VELM_FIELD_VISIT, SECTION_VISIT, VELM_FIELD_NONE)                 \
    return ::common::Ok();                                                   \
  }

// A full record: every row becomes a member.
#define VELM_CONF_RECORD(Type, FIELDS)                                                   \
  FIELDS(VELM_FIELD_MEMBER, VELM_FIELD_MEMBER, VELM_FIELD_INTERNAL_MEMBER)               \
  VELM_CONF_VISIT_FIELDS(FIELDS, VELM_FIELD_VISIT)                                       \
  /* Writes the default of every field. */                                               \
  void SetDefaults() { FIELDS(VELM_FIELD_DEFAULT, VELM_FIELD_DEFAULT, VELM_FIELD_INTERNAL_DEFAULT) } \
  static Type WithDefaults() {                                                           \
    Type t;                                                                              \
    t.SetDefaults();                                                                     \
    return t;                                                                            \
  }                                                                                      \
  /* A deep copy: records hold no shared references. */                                  \
  [[nodiscard]] Type Clone() const { return *this; }                                     \
  friend bool operator==(const Type&, const Type&) = default;

// The special members of a large record, declared here and defined
// (defaulted) by VELM_CONF_SPECIAL_MEMBERS_DEFINE in one .cpp file.
#define VELM_CONF_SPECIAL_MEMBERS_DECLARE(Type) \
  Type();                                       \
  Type(const Type&);                            \
  Type(Type&&) noexcept;                        \
  Type& operator=(const Type&);                 \
  Type& operator=(Type&&) noexcept;             \
  ~Type();

#define VELM_CONF_SPECIAL_MEMBERS_DEFINE(Type)       \
  Type::Type() = default;                            \
  Type::Type(const Type&) = default;                 \
  Type::Type(Type&&) noexcept = default;             \
  Type& Type::operator=(const Type&) = default;      \
  Type& Type::operator=(Type&&) noexcept = default;  \
  Type::~Type() = default;

// A full record whose functions are defined out of line by
// VELM_CONF_RECORD_DEFINE (at namespace scope, in one .cpp file).
#define VELM_CONF_RECORD_DECLARE(Type, FIELDS)                             \
  FIELDS(VELM_FIELD_MEMBER, VELM_FIELD_MEMBER, VELM_FIELD_INTERNAL_MEMBER) \
  VELM_CONF_VISIT_FIELDS(FIELDS, VELM_FIELD_VISIT)                         \
  VELM_CONF_SPECIAL_MEMBERS_DECLARE(Type)                                  \
  /* Writes the default of every field. */                                 \
  void SetDefaults();                                                      \
  [[nodiscard]] static Type WithDefaults();                                \
  /* A deep copy: records hold no shared references. */                    \
  [[nodiscard]] Type Clone() const;                                        \
  friend bool operator==(const Type&, const Type&);

#define VELM_CONF_RECORD_DEFINE(Type, FIELDS)                                                   \
  VELM_CONF_SPECIAL_MEMBERS_DEFINE(Type)                                                        \
  void Type::SetDefaults() {                                                                    \
    FIELDS(VELM_FIELD_DEFAULT, VELM_FIELD_DEFAULT, VELM_FIELD_INTERNAL_DEFAULT)                 \
  }                                                                                             \
  Type Type::WithDefaults() {                                                                   \
    Type t;                                                                                     \
    t.SetDefaults();                                                                            \
    return t;                                                                                   \
  }                                                                                             \
  Type Type::Clone() const { return *this; }                                                    \
  bool operator==(const Type& a, const Type& b) {                                               \
    return true FIELDS(VELM_FIELD_EQUAL, VELM_FIELD_EQUAL, VELM_FIELD_INTERNAL_EQUAL);          \
  }

// A view with the settings of a record (no sections, no internal fields),
// each in its own type. Its functions are defined by VELM_CONF_VIEW_DEFINE.
#define VELM_CONF_VIEW(Type, FIELDS)                          \
  FIELDS(VELM_FIELD_MEMBER, VELM_FIELD_NONE, VELM_FIELD_NONE) \
  VELM_CONF_VISIT_FIELDS(FIELDS, VELM_FIELD_NONE)             \
  VELM_CONF_SPECIAL_MEMBERS_DECLARE(Type)                     \
  friend bool operator==(const Type&, const Type&);

// A view with the settings of a record, each nullable: absent means "not
// given". Its functions are defined by VELM_CONF_VIEW_DEFINE.
#define VELM_CONF_OPTIONAL_VIEW(Type, FIELDS)                          \
  FIELDS(VELM_FIELD_NULLABLE_MEMBER, VELM_FIELD_NONE, VELM_FIELD_NONE) \
  VELM_CONF_VISIT_FIELDS(FIELDS, VELM_FIELD_NONE)                      \
  VELM_CONF_SPECIAL_MEMBERS_DECLARE(Type)                              \
  friend bool operator==(const Type&, const Type&);

#define VELM_CONF_VIEW_DEFINE(Type, FIELDS)                                \
  VELM_CONF_SPECIAL_MEMBERS_DEFINE(Type)                                   \
  bool operator==(const Type& a, const Type& b) {                          \
    return true FIELDS(VELM_FIELD_EQUAL, VELM_FIELD_NONE, VELM_FIELD_NONE); \
  }

// The field copy between the records of one table: for each field of the
// source that the destination also has, the copy rule of `CopyField`.
#define VELM_CONF_COPY_FIELDS(FIELDS)                                                     \
  {                                                                                       \
    (void)dst;                                                                            \
    (void)src;                                                                            \
    FIELDS(VELM_FIELD_COPY, VELM_FIELD_COPY, VELM_FIELD_INTERNAL_COPY)                    \
  }
