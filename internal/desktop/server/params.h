// Decoding of a call's parameters: the JSON body of a call into the call's own record.
//
// A record lists its fields once, with their JSON keys, in a Fields function, as every JSON
// record does (internal/api/json.h):
//
//   struct showParams {
//     std::vector<std::string> Paths;
//     std::string Screen;
//     template <class V>
//     friend void Fields(V& v, showParams& p) {
//       v("paths", p.Paths);
//       v("screen", p.Screen);
//     }
//   };
//
// Parameters are read by ParamReader, not by api's reader, because the pages and older callers
// rely on two things of their own: keys match ignoring the case of letters (an exact key wins over
// a differently cased one), and a value of the wrong kind gives a text that names the key and
// what it needs, which the pages show. As in api's reader, unknown keys are ignored, and missing
// keys and null leave the field as it is (its zero value, or absent for a std::optional). Error
// texts never quote the body: it may hold a PIN.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/result.h"

namespace desktop {

using Json = nlohmann::ordered_json;

// Nesting deeper than this is refused before parsing.
constexpr int kMaxParamDepth = 64;

// Parses a call body: any JSON object, or null (taken as an empty object). The error's text is
// ours: it names the position, never the bytes.
base::Result<Json> parseParams(std::string_view body);

// The reading visitor of a parameter record's Fields; keeps the first error and then reads no
// further.
class ParamReader {
 public:
  // obj: an object (or null).
  explicit ParamReader(const Json& obj) : obj_(obj) {}

  template <class T>
  void operator()(const char* key, T& out) {
    if (err_) return;
    const Json* v = find(key);
    if (!v || v->is_null()) return;
    key_ = key;
    decode(*v, out);
  }

  // The first decoding failure, or none.
  const base::Error& err() const { return err_; }

 private:
  // The value under key (exact key first, then ignoring case), or nullptr.
  const Json* find(std::string_view key) const;

  void decode(const Json& v, std::string& out);
  void decode(const Json& v, bool& out);
  void decode(const Json& v, std::int64_t& out);
  void decode(const Json& v, int& out);
  void decode(const Json& v, double& out);
  void decode(const Json& v, std::vector<std::string>& out);
  // Any JSON value, kept as it is (records that other parts decode themselves).
  void decode(const Json& v, Json& out) { out = v; }
  template <class T>
  void decode(const Json& v, std::optional<T>& out) {
    T value{};
    decode(v, value);
    if (!err_) out = std::move(value);
  }
  void fail(const char* want);

  const Json& obj_;
  std::string_view key_;
  base::Error err_;
};

// Decodes body into a fresh record P (its Fields lists the keys). The error is the decoder's
// text; the caller wraps it.
template <class P>
base::Result<P> decodeParams(std::string_view body) {
  KX_TAKE(j, parseParams(body));
  P p{};
  ParamReader r(j);
  Fields(r, p);
  if (r.err()) return r.err();
  return p;
}

}  // namespace desktop
