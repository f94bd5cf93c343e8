// The JSON form of the wire records: one list of fields per record (its Fields function, beside
// the record) drives both the writer and the reader, so a key is written in one place only.
//
// Writing keeps the fields' order; a field marked omit is left out when its value is empty
// (empty text, zero, false, zero time, empty list or map, null, an absent optional). Reading
// starts from the record as it is, so its defaults stand for keys a stored file lacks: a missing
// key or a null value leaves the field alone, unknown keys are ignored, and a value of the wrong
// kind (a text for a number, a fraction or an out-of-range number for an integer, a text that is
// not an RFC 3339 time) is an error naming the key. Nothing throws.
//
// A field may be wrapped to narrow its form: Whole (a number written without a fraction when it
// has none), AnObject and Objects (a kept JSON value that must be an object, or a list of
// objects), NoNulls (a list whose items may not be null), NullWhenEmpty (a list written as null
// when empty).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace api {

using Json = nlohmann::ordered_json;

namespace json {

// A number that is written without a fraction when it has none ("190", not "190.0"), as users
// and the pages expect.
struct Whole {
  double& v;
};
// A JSON value kept as it is, which must be an object.
struct AnObject {
  Json& v;
};
// A JSON value kept as it is, which must be a list of objects; empty when not a non-empty list.
struct Objects {
  Json& v;
};
// A list whose items may not be null.
template <class T>
struct NoNulls {
  std::vector<T>& v;
};
// A list written as null when it is empty.
template <class T>
struct NullWhenEmpty {
  std::vector<T>& v;
};

// Whether a value counts as empty for an omitted field.
inline bool empty(const std::string& v) { return v.empty(); }
inline bool empty(bool v) { return !v; }
inline bool empty(std::int32_t v) { return v == 0; }
inline bool empty(std::int64_t v) { return v == 0; }
inline bool empty(std::uint64_t v) { return v == 0; }
inline bool empty(double v) { return v == 0; }
inline bool empty(const base::Time& v) { return v.IsZero(); }
inline bool empty(const Json& v) { return v.is_null(); }
template <class T>
bool empty(const std::vector<T>& v) {
  return v.empty();
}
template <class K, class T>
bool empty(const std::map<K, T>& v) {
  return v.empty();
}
template <class T>
bool empty(const std::optional<T>& v) {
  return !v.has_value();
}
inline bool empty(const Whole& w) { return w.v == 0; }
inline bool empty(const AnObject& o) { return o.v.is_null(); }
inline bool empty(const Objects& o) { return !o.v.is_array() || o.v.empty(); }
template <class T>
bool empty(const NoNulls<T>& l) {
  return l.v.empty();
}
template <class T>
bool empty(const NullWhenEmpty<T>& l) {
  return l.v.empty();
}

template <class T>
Json write(const T& v);

inline Json writeOne(const std::string& v) { return v; }
inline Json writeOne(bool v) { return v; }
inline Json writeOne(std::int32_t v) { return v; }
inline Json writeOne(std::int64_t v) { return v; }
inline Json writeOne(std::uint64_t v) { return v; }
inline Json writeOne(double v) { return v; }
inline Json writeOne(const base::Time& v) { return v.RFC3339(); }
inline Json writeOne(const Json& v) { return v; }
template <class T>
Json writeOne(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(write(e));
  return a;
}
template <class T>
Json writeOne(const std::map<std::string, T>& v) {
  Json o = Json::object();
  for (const auto& [k, e] : v) o[k] = write(e);
  return o;
}
template <class T>
Json writeOne(const std::optional<T>& v) {
  return v ? write(*v) : Json();
}
inline Json writeOne(const Whole& w) {
  // Beyond 2^53 a double no longer holds every integer: such values keep their fraction form.
  if (std::isfinite(w.v) && w.v == std::trunc(w.v) && std::fabs(w.v) < 9007199254740992.0) {
    return static_cast<std::int64_t>(w.v);
  }
  return w.v;
}
inline Json writeOne(const AnObject& o) { return o.v; }
inline Json writeOne(const Objects& o) { return o.v; }
template <class T>
Json writeOne(const NoNulls<T>& l) {
  return writeOne(l.v);
}
template <class T>
Json writeOne(const NullWhenEmpty<T>& l) {
  return l.v.empty() ? Json() : writeOne(l.v);
}

// Collects the fields of a record into an object.
struct Writer {
  Json out = Json::object();
  template <class T>
  void operator()(const char* key, const T& v) {
    out[key] = write(v);
  }
  template <class T>
  void omit(const char* key, const T& v) {
    if (!empty(v)) out[key] = write(v);
  }
};

// A record is anything with a Fields(visitor, record) function found by argument lookup.
template <class T>
concept Record = requires(Writer& w, T& r) {
  Fields(w, r);
};

template <class T>
Json write(const T& v) {
  if constexpr (Record<T>) {
    Writer w;
    Fields(w, const_cast<T&>(v));  // the writer only reads
    return std::move(w.out);
  } else {
    return writeOne(v);
  }
}

inline base::Error kindError(std::string_view key) { return base::Errorf("JSON: %q has the wrong kind", key); }

template <class T>
base::Error read(const Json& j, std::string_view key, T& out);

inline base::Error readOne(const Json& j, std::string_view key, std::string& out) {
  if (!j.is_string()) return kindError(key);
  out = j.get<std::string>();
  return nullptr;
}
inline base::Error readOne(const Json& j, std::string_view key, bool& out) {
  if (!j.is_boolean()) return kindError(key);
  out = j.get<bool>();
  return nullptr;
}
template <class I>
base::Error readInteger(const Json& j, std::string_view key, I& out) {
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return kindError(key);
    out = static_cast<I>(u);
    return nullptr;
  }
  if (!j.is_number_integer()) return kindError(key);
  const auto v = j.get<std::int64_t>();
  if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) return kindError(key);
  out = static_cast<I>(v);
  return nullptr;
}
inline base::Error readOne(const Json& j, std::string_view key, std::int32_t& out) { return readInteger(j, key, out); }
inline base::Error readOne(const Json& j, std::string_view key, std::int64_t& out) { return readInteger(j, key, out); }
// Only a JSON number written without a sign reads as unsigned.
inline base::Error readOne(const Json& j, std::string_view key, std::uint64_t& out) {
  if (!j.is_number_unsigned()) return kindError(key);
  out = j.get<std::uint64_t>();
  return nullptr;
}
inline base::Error readOne(const Json& j, std::string_view key, double& out) {
  if (!j.is_number()) return kindError(key);
  out = j.get<double>();
  return nullptr;
}
inline base::Error readOne(const Json& j, std::string_view key, base::Time& out) {
  if (!j.is_string()) return kindError(key);
  auto t = base::Time::ParseRFC3339(j.get_ref<const std::string&>());
  if (!t.ok()) return base::Errorf("JSON: %q is not a time", key);
  out = *t;
  return nullptr;
}
inline base::Error readOne(const Json& j, std::string_view, Json& out) {
  out = j;
  return nullptr;
}
template <class T>
base::Error readOne(const Json& j, std::string_view key, std::vector<T>& out) {
  if (!j.is_array()) return kindError(key);
  std::vector<T> v;
  v.reserve(j.size());
  for (const auto& e : j) {
    T one{};
    if (!e.is_null()) {
      if (base::Error err = read(e, key, one)) return err;
    }
    v.push_back(std::move(one));
  }
  out = std::move(v);
  return nullptr;
}
template <class T>
base::Error readOne(const Json& j, std::string_view key, std::map<std::string, T>& out) {
  if (!j.is_object()) return kindError(key);
  std::map<std::string, T> m;
  for (const auto& [k, e] : j.items()) {
    T one{};
    if (!e.is_null()) {
      if (base::Error err = read(e, key, one)) return err;
    }
    m[k] = std::move(one);
  }
  out = std::move(m);
  return nullptr;
}

template <class T>
base::Error readOne(const Json& j, std::string_view key, std::optional<T>& out) {
  T one = out.value_or(T{});
  if (base::Error err = read(j, key, one)) return err;
  out = std::move(one);
  return nullptr;
}
inline base::Error readOne(const Json& j, std::string_view key, Whole& w) { return readOne(j, key, w.v); }
inline base::Error readOne(const Json& j, std::string_view key, AnObject& o) {
  if (!j.is_object()) return kindError(key);
  o.v = j;
  return nullptr;
}
inline base::Error readOne(const Json& j, std::string_view key, Objects& o) {
  if (!j.is_array()) return kindError(key);
  for (const auto& e : j) {
    if (!e.is_object()) return kindError(key);
  }
  o.v = j;
  return nullptr;
}
template <class T>
base::Error readOne(const Json& j, std::string_view key, NoNulls<T>& l) {
  if (!j.is_array()) return kindError(key);
  for (const auto& e : j) {
    if (e.is_null()) return kindError(key);
  }
  return readOne(j, key, l.v);
}
template <class T>
base::Error readOne(const Json& j, std::string_view key, NullWhenEmpty<T>& l) {
  return readOne(j, key, l.v);
}

// Reads the fields of a record from an object; stops at the first error.
struct Reader {
  const Json& in;
  base::Error err;
  template <class T>
  void operator()(const char* key, T&& v) {
    if (err) return;
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) return;
    err = read(*it, key, v);
  }
  template <class T>
  void omit(const char* key, T&& v) {
    (*this)(key, v);
  }
};

// Reads each field on its own: a value of the wrong kind leaves its field as it was, and the
// others are still read. For the files a crash, a hand edit or another version may have left.
struct LenientReader {
  const Json& in;
  template <class T>
  void operator()(const char* key, T& v) {
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) return;
    T kept = v;
    if (read(*it, key, v)) v = std::move(kept);
  }
  template <class T>
  void omit(const char* key, T& v) {
    (*this)(key, v);
  }
};

template <class T>
base::Error read(const Json& j, std::string_view key, T& out) {
  if constexpr (Record<T>) {
    if (!j.is_object()) return kindError(key);
    Reader r{j, nullptr};
    Fields(r, out);
    return r.err;
  } else {
    return readOne(j, key, out);
  }
}

}  // namespace json

// The record (or list of records) as JSON, in the fields' order.
template <class T>
Json ToJSON(const T& record) {
  return json::write(record);
}

// Fills the record (or list of records) from a JSON value; null leaves it as it is.
template <class T>
base::Error FromJSON(const Json& j, T& record) {
  if (j.is_null()) return nullptr;
  return json::read(j, "", record);
}

// The fields of an object read leniently (json::LenientReader): a value that is not an object
// leaves the record as it is.
template <class T>
void FromJSONLenient(const Json& j, T& record) {
  if (!j.is_object()) return;
  json::LenientReader r{j};
  Fields(r, record);
}

namespace json {

// Why a text did not parse: a syntax error at a byte (counted from 1, as nlohmann does), or
// another fault such as a number beyond the range of double.
struct ParseFault {
  bool syntax = false;
  std::uint64_t byte = 0;
};

// Parses text into out in time linear in its length, with nlohmann's grammar and results (keys
// in the text's order; a repeated key keeps its first place and its last value). On failure out
// is null.
std::optional<ParseFault> ParseInto(std::string_view text, Json& out);

}  // namespace json

// Parses a JSON text. Failure gives an error with the byte position only: the parser's own text
// quotes the input, which may hold a password or a token.
base::Result<Json> ParseJSON(std::string_view text);

// ParseJSON, then FromJSON.
template <class T>
base::Error DecodeJSON(std::string_view text, T& record) {
  KX_TAKE(j, ParseJSON(text));
  return FromJSON(j, record);
}

// Compact JSON text; invalid UTF-8 is replaced, so it never throws.
std::string DumpJSON(const Json& j);

}  // namespace api
