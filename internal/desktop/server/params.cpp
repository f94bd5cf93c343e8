/*
 * Turns a call's JSON body into the fields of a parameter record. parseParams checks the nesting,
 * parses, and lets through only an object; ParamReader then visits the record's fields, finds each
 * key and hands its value to the decode overload for the field's type. The first failure is kept
 * in err_, which makes the later visits return at once.
 */
#include "internal/desktop/server/params.h"

#include <cmath>
#include <limits>

#include "internal/api/json.h"
#include "internal/base/format.h"
#include "internal/base/text.h"

namespace desktop {

namespace {

// The deepest nesting of arrays and objects in text, outside strings; stops counting once over
// the limit. nlohmann's parser and destructor are not meant for unbounded nesting.
bool nestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      // Brackets inside a string are text and must not count; an escaped quote does not end the
      // string.
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

base::Result<Json> parseParams(std::string_view body) {
  if (!nestingWithin(body, kMaxParamDepth)) return base::Errorf("JSON lồng quá %d tầng", kMaxParamDepth);
  Json j;
  std::optional<api::json::ParseFault> fault;
  try {
    fault = api::json::ParseInto(body, j);
  } catch (const std::exception&) {
    return base::New("JSON không đọc được");
  }
  // nlohmann's own error text quotes the bytes around the fault: only its position travels on.
  if (fault && fault->syntax) return base::Errorf("JSON sai cú pháp ở byte %d", static_cast<std::int64_t>(fault->byte));
  if (fault) return base::New("JSON không đọc được");
  if (j.is_null()) return Json::object();
  if (!j.is_object()) return base::New("cần một đối tượng JSON");
  return j;
}

const Json* ParamReader::find(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  auto exact = obj_.find(std::string(key));
  if (exact != obj_.end()) return &*exact;
  // ordered_json keeps the order of the body, so the first differently cased key in it wins.
  for (auto it = obj_.begin(); it != obj_.end(); ++it) {
    if (base::EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

void ParamReader::fail(const char* want) {
  // key_ still names the field being decoded, as the record spells it and not as the body did.
  if (!err_) err_ = base::Errorf("trường \"%s\": cần %s", std::string(key_), want);
}

void ParamReader::decode(const Json& v, std::string& out) {
  if (!v.is_string()) return fail("văn bản");
  out = v.get<std::string>();
}

void ParamReader::decode(const Json& v, bool& out) {
  if (!v.is_boolean()) return fail("true hoặc false");
  out = v.get<bool>();
}

void ParamReader::decode(const Json& v, std::int64_t& out) {
  // nlohmann's is_number_integer is true for unsigned values too, so they are set apart here and
  // checked against the signed maximum below. A number written as 1.0 is a float and is refused.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
  } else if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail("số nguyên 64 bit");
    out = static_cast<std::int64_t>(u);
  } else {
    fail("số nguyên");
  }
}

void ParamReader::decode(const Json& v, int& out) {
  std::int64_t wide = 0;
  decode(v, wide);
  // The 64-bit decode may already have failed; its message stays and out keeps its value.
  if (err_) return;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) return fail("số nguyên 32 bit");
  out = static_cast<int>(wide);
}

void ParamReader::decode(const Json& v, double& out) {
  if (!v.is_number()) return fail("số");
  const double d = v.get<double>();
  if (!std::isfinite(d)) return fail("số hữu hạn");
  out = d;
}

void ParamReader::decode(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return fail("danh sách văn bản");
  // Items are gathered aside, so a wrong one leaves out untouched.
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& item : v) {
    if (item.is_null()) {
      // A null becomes an empty text, which keeps the later items at their positions.
      items.emplace_back();
      continue;
    }
    if (!item.is_string()) return fail("danh sách văn bản");
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
}

}  // namespace desktop
