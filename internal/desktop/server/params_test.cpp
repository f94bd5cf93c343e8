/*
 * Checks decodeParams from body to record or error text, using one record with a field of every
 * kind. Each case gives a body and the single line that decoded makes of it, so a change in any
 * field or in the wording of a message shows up as a text difference.
 */
#include "internal/desktop/server/params.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/param_kinds.h"

namespace desktop {
namespace {

// What a body decodes to, or the error's text: the pages show that text as it stands.
std::string decoded(const std::string& body) {
  auto p = decodeParams<testsupport::EveryKind>(body);
  if (!p.ok()) return "error: " + p.error().Message();
  std::string list;
  // Brackets make empty items visible: "x", null, "y" prints as "[x][][y]".
  for (const auto& s : p->List) list += "[" + s + "]";
  // The order is text, flag, big, small, real, list, raw and the optional number. An untouched raw
  // value prints as "null" and an unset optional as "absent".
  return p->Text + "|" + (p->Flag ? "true" : "false") + "|" + std::to_string(p->Big) + "|" + std::to_string(p->Small) +
         "|" + Json(p->Real).dump() + "|" + list + "|" + p->Raw.dump() + "|" +
         (p->MaybeSmall ? std::to_string(*p->MaybeSmall) : "absent");
}

// The number cases sit on the limits or one past them: 2147483648 is one more than a 32-bit int
// holds. The last body is 18 bytes long and lacks its closing brace, so the fault is reported at
// byte 19, without the text that stands before it.
TEST(Params, KeysIgnoreCaseAndWrongKindsAreNamed) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"null", "|false|0|0|0.0||null|absent"},
      {R"({"TEXT":"a","Flag":true,"unknown":[1]})", "a|true|0|0|0.0||null|absent"},
      // The exact key wins wherever it stands; otherwise the first differently cased one.
      {R"({"Text":"b","text":"a"})", "a|false|0|0|0.0||null|absent"},
      {R"({"Text":"b","tEXT":"c"})", "b|false|0|0|0.0||null|absent"},
      {R"({"text":null,"raw":{"a":[1]},"list":["x",null,"y"]})", "|false|0|0|0.0|[x][][y]|{\"a\":[1]}|absent"},
      {R"({"big":-9223372036854775808,"small":-2147483648,"maybeSmall":7})",
       "|false|-9223372036854775808|-2147483648|0.0||null|7"},
      {R"({"text":1})", R"(error: trường "text": cần văn bản)"},
      {R"({"flag":"true"})", R"(error: trường "flag": cần true hoặc false)"},
      {R"({"big":1.5})", R"(error: trường "big": cần số nguyên)"},
      {R"({"big":9223372036854775808})", R"(error: trường "big": cần số nguyên 64 bit)"},
      {R"({"small":2147483648})", R"(error: trường "small": cần số nguyên 32 bit)"},
      {R"({"SMALL":1.0})", R"(error: trường "small": cần số nguyên)"},
      {R"({"real":"1"})", R"(error: trường "real": cần số)"},
      {R"({"list":["a",1]})", R"(error: trường "list": cần danh sách văn bản)"},
      {R"({"maybeSmall":-2147483649})", R"(error: trường "maybeSmall": cần số nguyên 32 bit)"},
      // The first field in the record's order is the one named.
      {R"({"flag":5,"text":5})", R"(error: trường "text": cần văn bản)"},
      {"[]", "error: cần một đối tượng JSON"},
      {R"({"text":"PIN-1234")", "error: JSON sai cú pháp ở byte 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace desktop
