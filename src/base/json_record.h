// JSON records: each record lists its fields once (key, member, options) in a static
// jsonFields(); reading and writing are derived from that one list.
//
//   struct Account {
//     std::string ID, Name;
//     static constexpr auto jsonFields() {
//       return std::make_tuple(base::field("id", &Account::ID), base::field("name", &Account::Name));
//     }
//   };
//
// Writing keeps the declared field order; maps are written with sorted keys.
// Reading over a value: keys present overwrite, keys absent leave the field,
// unknown keys are ignored, a wrong type is an error, null leaves plain fields
// as they are and empties optional values, lists and maps.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {

using Json = nlohmann::ordered_json;

enum FieldOpt : unsigned {
  kNone = 0,
  kOmitEmpty = 1,  // left out when empty (text, list, map, false, 0, absent)
};

template <class T, class M>
struct Field {
  const char* key;
  M T::*member;
  unsigned opts;
};

template <class T, class M>
constexpr Field<T, M> field(const char* key, M T::*member, unsigned opts = kNone) {
  return {key, member, opts};
}

template <class T>
concept Record = requires { T::jsonFields(); };

// A point in time written as RFC 3339 text in UTC with fractional seconds.
struct UtcTime {
  std::chrono::system_clock::time_point t{};
  bool operator==(const UtcTime&) const = default;
};

// Thrown only inside the decoder; decode() turns it into an Error.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace jsonrec {

std::string utcText(const UtcTime& t);
UtcTime parseUtcText(const std::string& s);  // throws DecodeError

template <class V>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};
template <class V>
struct IsVector : std::false_type {};
template <class V>
struct IsVector<std::vector<V>> : std::true_type {};
template <class V>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};

template <class V>
Json encode(const V& v);
template <class V>
void decode(const Json& j, V& v, const std::string& where);

template <class V>
bool isEmpty(const V& v) {
  if constexpr (std::is_same_v<V, std::string> || IsVector<V>::value || IsMap<V>::value) return v.empty();
  else if constexpr (IsOptional<V>::value) return !v.has_value();
  else if constexpr (std::is_same_v<V, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<V>) return v == 0;
  else if constexpr (std::is_same_v<V, UtcTime>) return v.t == std::chrono::system_clock::time_point{};
  else if constexpr (std::is_same_v<V, Json>) return v.is_null();
  else return false;
}

template <class V>
Json encode(const V& v) {
  if constexpr (Record<V>) {
    Json out = Json::object();
    std::apply(
        [&](const auto&... f) {
          ((f.opts & kOmitEmpty && isEmpty(v.*(f.member)) ? void() : void(out[f.key] = encode(v.*(f.member)))), ...);
        },
        V::jsonFields());
    return out;
  } else if constexpr (IsOptional<V>::value) {
    return v ? encode(*v) : Json(nullptr);
  } else if constexpr (IsVector<V>::value) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(encode(e));
    return out;
  } else if constexpr (IsMap<V>::value) {
    // std::map iterates sorted and holds each key once, so the entries are
    // appended as they are; a lookup per key would cost n² comparisons.
    Json out = Json::object();
    Json::object_t::Container& entries = out.get_ref<Json::object_t&>();
    entries.reserve(v.size());
    for (const auto& [k, e] : v) entries.emplace_back(k, encode(e));
    return out;
  } else if constexpr (std::is_same_v<V, UtcTime>) {
    return utcText(v);
  } else if constexpr (std::is_same_v<V, Json>) {
    return v;
  } else {
    return Json(v);
  }
}

[[noreturn]] void typeError(const std::string& where, const char* want, const Json& got);

template <class V>
void decode(const Json& j, V& v, const std::string& where) {
  if constexpr (IsOptional<V>::value) {
    if (j.is_null()) {
      v.reset();
      return;
    }
    if (!v) v.emplace();
    decode(j, *v, where);
  } else if constexpr (std::is_same_v<V, Json>) {
    v = j;
  } else {
    if (j.is_null()) {
      if constexpr (IsVector<V>::value || IsMap<V>::value) v.clear();
      return;
    }
    if constexpr (Record<V>) {
      if (!j.is_object()) typeError(where, "object", j);
      std::apply(
          [&](const auto&... f) {
            ((j.contains(f.key) ? decode(j.at(f.key), v.*(f.member), where + "." + f.key) : void()), ...);
          },
          V::jsonFields());
    } else if constexpr (IsVector<V>::value) {
      if (!j.is_array()) typeError(where, "array", j);
      V out;
      out.reserve(j.size());
      for (const auto& e : j) {
        typename V::value_type item{};
        decode(e, item, where + "[]");
        out.push_back(std::move(item));
      }
      v = std::move(out);
    } else if constexpr (IsMap<V>::value) {
      if (!j.is_object()) typeError(where, "object", j);
      for (auto it = j.begin(); it != j.end(); ++it) {
        typename V::mapped_type item{};
        if (auto old = v.find(it.key()); old != v.end()) item = old->second;
        decode(it.value(), item, where + "." + it.key());
        v[it.key()] = std::move(item);
      }
    } else if constexpr (std::is_same_v<V, std::string>) {
      if (!j.is_string()) typeError(where, "string", j);
      v = j.template get<std::string>();
    } else if constexpr (std::is_same_v<V, bool>) {
      if (!j.is_boolean()) typeError(where, "bool", j);
      v = j.template get<bool>();
    } else if constexpr (std::is_integral_v<V>) {
      if (j.is_number_unsigned()) {
        auto u = j.template get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<V>::max())) typeError(where, "integer in range", j);
        v = static_cast<V>(u);
      } else if (j.is_number_integer()) {
        auto i = j.template get<std::int64_t>();
        if (i < static_cast<std::int64_t>(std::numeric_limits<V>::min()) ||
            (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<V>::max())))
          typeError(where, "integer in range", j);
        v = static_cast<V>(i);
      } else {
        typeError(where, "integer", j);
      }
    } else if constexpr (std::is_floating_point_v<V>) {
      if (!j.is_number()) typeError(where, "number", j);
      v = j.template get<V>();
    } else if constexpr (std::is_same_v<V, UtcTime>) {
      if (!j.is_string()) typeError(where, "time text", j);
      v = parseUtcText(j.template get<std::string>());
    } else {
      static_assert(sizeof(V) == 0, "no JSON mapping for this type");
    }
  }
}

}  // namespace jsonrec

// Encodes a value (a record, list, map or plain value) as JSON.
template <class V>
Json toJson(const V& v) {
  return jsonrec::encode(v);
}

// Decodes JSON over a value. The value keeps fields that the JSON lacks; on error
// fields decoded before it remain.
template <class V>
[[nodiscard]] Result<void> fromJson(const Json& j, V& v) {
  try {
    jsonrec::decode(j, v, "");
  } catch (const DecodeError& e) {
    return fail(e.what());
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  return {};
}

// Parses text. Nesting of arrays and objects deeper than 256 levels is an error,
// found before anything is built (a deeper value would run the stack out when
// copied). decodeText parses text and decodes it over a value.
Result<Json> parseJson(std::string_view text);
template <class V>
[[nodiscard]] Result<void> decodeText(std::string_view text, V& v) {
  TRY(j, parseJson(text));
  return fromJson(j, v);
}

// JSON text indented by two spaces, without a final line break. Invalid UTF-8 in
// texts is replaced rather than thrown on.
std::string dumpIndented(const Json& j);
// Compact JSON text (for request bodies).
std::string dumpCompact(const Json& j);

}  // namespace base
