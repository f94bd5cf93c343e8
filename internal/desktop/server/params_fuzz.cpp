// libFuzzer target: a call's body decoded into parameter records of every field kind (texts,
// numbers, flags, lists, optional fields, raw JSON), and the reply envelope written from what was
// decoded, as the reply writer dumps it. No input may crash, leak, hang, or come back quoted in an
// error text.
//
// An input that starts with '!' is a recipe for a large body, so that work growing faster than
// the body is found within libFuzzer's length limit: three bytes give a count (up to 300,000),
// and the rest is a piece repeated that many times between "{" and "}", joined by commas, with
// every '#' in it replaced by the repetition's number. "!\x03\x0d\x40\"k#\":#" is an object of
// 200,000 keys.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/desktop/server/params.h"
#include "tests/support/param_kinds.h"

namespace {

// The body a '!' recipe stands for, at most the server's 8 MiB body limit.
std::string expand(std::string_view recipe) {
  if (recipe.size() < 3) return std::string(recipe);
  const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(recipe[i])); };
  const std::size_t count = std::min<std::size_t>(byte(0) << 16 | byte(1) << 8 | byte(2), 300000);
  const std::string_view piece = recipe.substr(3);
  constexpr std::size_t kLimit = 8 << 20;
  std::string body = "{";
  for (std::size_t i = 0; i < count && body.size() < kLimit; ++i) {
    if (i) body += ',';
    const std::string n = std::to_string(i);
    for (char c : piece) {
      if (c == '#') body += n;
      else body += c;
    }
  }
  if (body.size() > kLimit) body.resize(kLimit);
  return body + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string expanded;
  if (!body.empty() && body[0] == '!') {
    expanded = expand(body.substr(1));
    body = expanded;
  }
  auto p = desktop::decodeParams<testsupport::EveryKind>(body);
  if (p.ok()) {
    desktop::Json j{{"text", p->Text}, {"list", p->List}, {"raw", p->Raw}};
    (void)j.dump(-1, ' ', false, desktop::Json::error_handler_t::replace);
  } else if (body.size() >= 12 && body.find_first_of("{[") != std::string_view::npos &&
             p.error().Message().find(body) != std::string::npos) {
    std::abort();  // the body came back in the error's text (ours hold no brackets)
  }
  return 0;
}
