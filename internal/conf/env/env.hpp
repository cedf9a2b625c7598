// Environment overrides of configuration records.
//
// `Load` reads the process environment once and lets its variables override
// the fields of a record. A field's variable is the prefix, "_" and the
// field's key upper-cased (RTSP_LOGLEVEL for the key logLevel); nested records
// extend the name the same way (RTSP_PATHDEFAULTS_RECORD). Only fields whose
// variable exists change; an existing variable with an empty value counts.
//
//   text                RTSP_LOGFILE=velm.log          the value unchanged
//   integer / unsigned  RTSP_WRITEQUEUESIZE=1024       decimal within 32 bits
//   real                RTSP_BITRATEALERTMBPS=8.5
//   boolean             RTSP_API=yes                   true/false/yes/no, any case
//   list of texts       RTSP_APIALLOWORIGINS=a,b       split at ","; empty: empty list
//   list of numbers     split at ",", each element a number
//   list of records     RTSP_AUTHINTERNALUSERS_0_USER  by index; an empty value of
//                       RTSP_AUTHINTERNALUSERS empties the list
//   table of entries    RTSP_PATHS_CAM1_SOURCE         entry "cam1" (created when missing)
//   optional            as its kind; created when its variable exists
//   value type          its UnmarshalEnv(name, value)
//
// Errors are "%s: %w" with the variable name, or "%s: invalid value '%s'"
// for a boolean.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "common/format.hpp"
#include "internal/conf/fields.hpp"

namespace velm::conf::env {

// Variable name to value.
using Table = std::map<std::string, std::string, std::less<>>;

// A value that reads itself from one variable.
template <typename T>
concept Unmarshaler = requires(T& t, std::string_view name, std::string_view value) {
  { t.UnmarshalEnv(name, value) } -> std::same_as<common::Status>;
};

// An entry of a table that reads its own variables below a prefix.
template <typename T>
concept TableUnmarshaler = requires(T& t, const Table& env, std::string_view prefix) {
  { t.UnmarshalEnv(env, prefix) } -> std::same_as<common::Status>;
};

// The process environment, each entry split at its first "="; a later
// duplicate name wins.
[[nodiscard]] Table ReadEnvironment();

// Number readers with the system's messages ("strconv.ParseInt: parsing
// "x": invalid syntax", "...: value out of range").
[[nodiscard]] common::Result<int64_t> ParseInt(std::string_view s, int bits);
[[nodiscard]] common::Result<uint64_t> ParseUint(std::string_view s, int bits);
[[nodiscard]] common::Result<double> ParseFloat(std::string_view s);

// Splits at every ","; an empty text gives an empty list.
[[nodiscard]] std::vector<std::string> Split(std::string_view s);

namespace detail {

// Whether some variable name begins with prefix.
bool HasPrefix(const Table& env, std::string_view prefix);

template <typename T>
common::Status LoadAt(const Table& env, const std::string& name, T& dst);

template <typename T>
inline constexpr bool IsRecordList = false;
template <typename T, typename A>
inline constexpr bool IsRecordList<std::vector<T, A>> = fields::Record<T>;

// Records and lists of records, which have sub-variables.
template <typename T>
inline constexpr bool IsStructured = fields::Record<T> || IsRecordList<T>;

template <typename T>
common::Status LoadNumber(std::string_view name, std::string_view value, T& dst) {
  if constexpr (std::is_floating_point_v<T>) {
    auto v = ParseFloat(value);
    if (!v) return common::Fail(common::Errorf("%s: %w", name, v.error()));
    dst = *v;
  } else if constexpr (std::is_signed_v<T>) {
    auto v = ParseInt(value, 32);
    if (!v) return common::Fail(common::Errorf("%s: %w", name, v.error()));
    dst = static_cast<T>(*v);
  } else {
    auto v = ParseUint(value, 32);
    if (!v) return common::Fail(common::Errorf("%s: %w", name, v.error()));
    dst = static_cast<T>(*v);
  }
  return common::Ok();
}

// The entries of a table: RTSP_PATHS_CAM1_SOURCE addresses the entry "cam1".
// Only upper-case name parts count (a variable with a lower-case letter in the
// name part is ignored), so only entry names without "_" can be reached.
template <typename Map>
common::Status LoadTable(const Table& env, const std::string& name, std::optional<Map>& dst) {
  const std::string prefix = name + "_";
  std::set<std::string_view, std::less<>> done;  // each entry reads its variables once
  for (auto it = env.lower_bound(prefix); it != env.end() && it->first.starts_with(prefix); ++it) {
    const std::string_view rest = std::string_view(it->first).substr(prefix.size());
    const std::string_view part = rest.substr(0, rest.find('_'));
    if (part.empty() || !done.insert(part).second) continue;
    bool upper = true;
    std::string key;
    for (const char c : part) {
      if (c >= 'a' && c <= 'z') upper = false;
      key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (!upper) continue;
    if (!dst) dst.emplace();
    auto [entry, inserted] = dst->try_emplace(key);
    (void)inserted;
    if (auto st = entry->second.UnmarshalEnv(env, prefix + std::string(part)); !st) return st;
  }
  return common::Ok();
}

template <typename T>
common::Status LoadAt(const Table& env, const std::string& name, T& dst) {
  const auto var = env.find(name);
  const bool present = var != env.end();
  if constexpr (Unmarshaler<T>) {
    if (!present) return common::Ok();
    if (auto st = dst.UnmarshalEnv(name, var->second); !st) {
      return common::Fail(common::Errorf("%s: %w", name, st.error()));
    }
    return common::Ok();
  } else if constexpr (fields::IsOptional<T>) {
    using Inner = typename T::value_type;
    if constexpr (fields::IsMap<Inner>) {
      return LoadTable(env, name, dst);
    } else {
      // A nullable value is made when its variable exists (or, for records and
      // lists of records, one of its sub-variables).
      bool wanted = present;
      if constexpr (IsStructured<Inner>) wanted = wanted || HasPrefix(env, name + "_");
      if (!wanted) return common::Ok();
      if (!dst) dst.emplace();
      return LoadAt(env, name, *dst);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (present) dst = var->second;
    return common::Ok();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!present) return common::Ok();
    std::string lower = var->second;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "yes" || lower == "true") {
      dst = true;
    } else if (lower == "no" || lower == "false") {
      dst = false;
    } else {
      return common::Fail(common::Sprintf("%s: invalid value '%s'", name, var->second));
    }
    return common::Ok();
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (!present) return common::Ok();
    return LoadNumber(name, var->second, dst);
  } else if constexpr (fields::Record<T>) {
    return T::VisitFields(dst, [&](const fields::Info& info, auto& field) {
      std::string sub = name + "_";
      for (const char c : info.key) sub += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      return LoadAt(env, sub, field);
    });
  } else if constexpr (fields::IsVector<T>) {
    using Element = typename T::value_type;
    if constexpr (fields::Record<Element>) {
      if (present && var->second.empty()) {
        dst.clear();
        return common::Ok();
      }
      // Elements by index: existing ones are updated in place, new ones are
      // appended; the walk ends at the first missing index past the end.
      for (size_t i = 0;; ++i) {
        const std::string item = name + "_" + std::to_string(i);
        const bool item_present = HasPrefix(env, item);
        if (i >= dst.size()) {
          if (!item_present) break;
          dst.emplace_back();
        }
        if (item_present) {
          if (auto st = LoadAt(env, item, dst[i]); !st) return st;
        }
      }
      return common::Ok();
    } else {
      if (!present) return common::Ok();
      T out;
      for (const std::string& part : Split(var->second)) {
        if constexpr (std::is_same_v<Element, std::string>) {
          out.push_back(part);
        } else if constexpr (std::is_floating_point_v<Element>) {
          auto v = ParseFloat(part);
          if (!v) return common::Fail(v.error());
          out.push_back(*v);
        } else {
          static_assert(std::is_unsigned_v<Element>, "no environment form for this list");
          auto v = ParseUint(part, 32);
          if (!v) return common::Fail(v.error());
          out.push_back(static_cast<Element>(*v));
        }
      }
      dst = std::move(out);
      return common::Ok();
    }
  } else {
    static_assert(sizeof(T) == 0, "no environment form for this type");
  }
}

}  // namespace detail

// Applies the variables of env below prefix to the fields of dst. On failure
// dst may be partly changed; the caller discards it.
template <fields::Record T>
[[nodiscard]] common::Status LoadWithEnv(const Table& env, std::string_view prefix, T& dst) {
  return detail::LoadAt(env, std::string(prefix), dst);
}

// The same with the process environment, read once.
template <fields::Record T>
[[nodiscard]] common::Status Load(std::string_view prefix, T& dst) {
  return LoadWithEnv(ReadEnvironment(), prefix, dst);
}

}  // namespace velm::conf::env
