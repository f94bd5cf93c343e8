// libFuzzer target: a call's body decoded into parameter records of every field kind (texts,
// numbers, flags, lists, optional fields, raw JSON), and the reply envelope written from what was
// decoded, as the reply writer dumps it. No input may crash, leak, hang, or come back quoted in an
// error text.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/desktop/server/params.h"

namespace {

struct everyKind {
  std::string Text;
  bool Flag = false;
  std::int64_t Big = 0;
  int Small = 0;
  double Real = 0;
  std::vector<std::string> List;
  desktop::Json Raw;
  std::optional<std::string> MaybeText;
  std::optional<bool> MaybeFlag;
  void bind(desktop::Binder& b) {
    b("text", Text);
    b("flag", Flag);
    b("big", Big);
    b("small", Small);
    b("real", Real);
    b("list", List);
    b("raw", Raw);
    b("maybeText", MaybeText);
    b("maybeFlag", MaybeFlag);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto p = desktop::decodeParams<everyKind>(body);
  if (p.ok()) {
    desktop::Json j{{"text", p->Text}, {"list", p->List}, {"raw", p->Raw}};
    (void)j.dump(-1, ' ', false, desktop::Json::error_handler_t::replace);
  } else if (size >= 12 && body.find_first_of("{[") != std::string_view::npos &&
             p.error().Message().find(body) != std::string::npos) {
    std::abort();  // the body came back in the error's text (ours hold no brackets)
  }
  return 0;
}
