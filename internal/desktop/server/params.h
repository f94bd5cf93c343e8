// Decoding of a call's parameters: the JSON body of a call into the call's own record.
//
// A record lists its fields once, with their JSON keys, in a bind function:
//
//   struct showParams {
//     std::vector<std::string> Paths;
//     std::string Screen;
//     void bind(Binder& b) { b("paths", Paths); b("screen", Screen); }
//   };
//
// Keys match ignoring the case of letters; an exact key wins over a differently cased one.
// Unknown keys are ignored, missing keys and null leave the field as it is (its zero value, or
// absent for a std::optional). A value of the wrong kind is an error. Error texts never quote
// the body: it may hold a PIN.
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

class Binder {
 public:
  // obj: an object (or null).
  explicit Binder(const Json& obj) : obj_(obj) {}

  void operator()(std::string_view key, std::string& out);
  void operator()(std::string_view key, bool& out);
  void operator()(std::string_view key, std::int64_t& out);
  void operator()(std::string_view key, int& out);
  void operator()(std::string_view key, double& out);
  void operator()(std::string_view key, std::vector<std::string>& out);
  // Any JSON value, kept as it is (records that other parts decode themselves).
  void operator()(std::string_view key, Json& out);
  template <class T>
  void operator()(std::string_view key, std::optional<T>& out) {
    const Json* v = find(key);
    if (!v || v->is_null()) return;
    T value{};
    Binder one(*v, key);
    one.decode(*v, value);
    if (one.err_ && !err_) err_ = one.err_;
    if (!one.err_) out = std::move(value);
  }

  // The first decoding failure, or none.
  const base::Error& err() const { return err_; }

  // The value under key (exact key first, then ignoring case), or nullptr.
  const Json* find(std::string_view key) const;

 private:
  Binder(const Json& obj, std::string_view key) : obj_(obj), key_(key) {}
  template <class T>
  void field(std::string_view key, T& out) {
    const Json* v = find(key);
    if (!v || v->is_null() || err_) return;
    key_ = key;
    decode(*v, out);
  }
  void decode(const Json& v, std::string& out);
  void decode(const Json& v, bool& out);
  void decode(const Json& v, std::int64_t& out);
  void decode(const Json& v, int& out);
  void decode(const Json& v, double& out);
  void decode(const Json& v, std::vector<std::string>& out);
  void decode(const Json& v, Json& out) { out = v; }
  void fail(const char* want);

  const Json& obj_;
  std::string_view key_;
  base::Error err_;
};

// Decodes body into a fresh record P (P::bind lists its fields). The error is the decoder's
// text; the caller wraps it.
template <class P>
base::Result<P> decodeParams(std::string_view body) {
  auto j = parseParams(body);
  if (!j.ok()) return j.error();
  P p{};
  Binder b(*j);
  p.bind(b);
  if (b.err()) return b.err();
  return p;
}

}  // namespace desktop
