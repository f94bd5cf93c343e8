/*
 * Pins the wire format and the texts derived from it. The first two tests run tables through
 * StatusText and NormalizePhone; the others send records through their Fields lists, once to JSON
 * text and once back. Expected JSON is compared as whole strings, so reordering a Fields list or
 * changing a field between plain and omit breaks them.
 */
#include "internal/api/api.h"

#include <gtest/gtest.h>

namespace api {
namespace {

TEST(Api, StatusText) {
  // Builds a request with three steps, so that current alone picks the branch: 0 approves, 1
  // signs, 2 has agreed already.
  auto req = [](std::string status, std::int32_t current) {
    Request r;
    r.Status = std::move(status);
    r.Current = current;
    Step approve;
    approve.Kind = "approve";
    approve.UserName = "Lan";
    Step sign;
    sign.Kind = "sign";
    sign.UserName = "Minh";
    // The copy keeps the kind and the name; only its status differs from the step before it.
    Step agreed = sign;
    agreed.Status = "agreed";
    r.Steps = {approve, sign, agreed};
    return r;
  };
  struct Case {
    const char* status;
    int current;
    const char* want;
  } cases[] = {
      {"rejected", 0, "Bị từ chối"},   {"cancelled", 0, "Đã hủy"},
      {"completed", 1, "Đã hoàn tất"}, {"pending", 0, "Chờ Lan phê duyệt"},
      {"pending", 1, "Chờ Minh ký"},   {"pending", 2, "Minh đã đồng ý, chờ ký trên máy tính"},
      {"pending", -1, "Đang xử lý"},   {"pending", 3, "Đang xử lý"},
      {"draft", 0, "Đang xử lý"},
  };
  // Indexes -1 and 3 lie just outside the three steps and must give the general text, as must the
  // unknown status.
  for (const auto& c : cases) EXPECT_EQ(req(c.status, c.current).StatusText(), c.want) << c.status << " " << c.current;
}

TEST(Api, NormalizePhone) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"+84 912 345 678", "0912345678"},
      {"912345678", "0912345678"},
      {"0912.345.678", "0912345678"},
      {"84912345", "84912345"},      // too short to carry the country code
      {"8491234567", "8491234567"},  // ten digits: kept
      {"không có số", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizePhone(c.in), c.want) << c.in;
}

TEST(Api, WritesKeysInOrderAndOmitsEmptyOnes) {
  User u;
  u.ID = "u1";
  u.Name = "Nguyễn Văn An";
  u.Role = "admin";
  // The empty phone and tenant fields are written because they are plain fields; username, email
  // and title are marked omit and vanish.
  EXPECT_EQ(DumpJSON(ToJSON(u)),
            R"({"id":"u1","name":"Nguyễn Văn An","phone":"","role":"admin","tenantId":"","tenantName":""})");
  u.Certs = {{"An", "0A1B"}};
  u.MustChangePassword = true;
  EXPECT_EQ(DumpJSON(ToJSON(u)),
            R"({"id":"u1","name":"Nguyễn Văn An","phone":"","role":"admin","tenantId":"","tenantName":"",)"
            R"("certs":[{"name":"An","serial":"0A1B"}],"mustChangePassword":true})");

  CreateRequest c;
  c.Title = "Hợp đồng";
  StepInput s;
  s.Kind = "sign";
  s.UserID = "u2";
  Box b;
  b.Page = 1;
  b.X = 0.25;
  b.Y = 0.5;
  b.W = 180;
  b.H = 60;
  s.Boxes = {{b}};
  c.Steps = {s};
  // Boxes nest twice: the outer list has one entry per file, the inner one that file's boxes.
  // Whole doubles keep their fraction, so 180 is written as 180.0.
  EXPECT_EQ(
      DumpJSON(ToJSON(c)),
      R"({"title":"Hợp đồng","steps":[{"kind":"sign","userId":"u2","boxes":[[{"page":1,"x":0.25,"y":0.5,"w":180.0,"h":60.0}]]}]})");
  // The offset is given in seconds: 7 * 3600 is written as +07:00.
  c.Deadline = base::Time::FromCivil(2026, 10, 1, 17, 0, 0, 0, 7 * 3600);
  EXPECT_NE(DumpJSON(ToJSON(c)).find(R"("deadline":"2026-10-01T17:00:00+07:00")"), std::string::npos);

  HelloResponse h;  // "policy" is always written, null when absent; "update" only when present
  EXPECT_EQ(DumpJSON(ToJSON(h)), R"({"policy":null,"serverTime":"0001-01-01T00:00:00Z"})");
}

TEST(Api, ReadsWhatIsThereAndRefusesWrongKinds) {
  // The unknown key "extra" is skipped, and the null note leaves its field alone.
  Request r;
  ASSERT_FALSE(DecodeJSON(R"({"id":"r1","status":"pending","current":1,"extra":{"x":[1]},"note":null,
      "createdAt":"2026-09-30T08:15:00.5+07:00","steps":[{"id":"s1","boxes":{"f1":[{"page":0,"x":1}]}}],
      "files":[{"id":"f1","size":3000000000,"current":"ABCD"}]})",
                          r));
  EXPECT_EQ(r.ID, "r1");
  EXPECT_EQ(r.Current, 1);
  // 08:15 at +07:00 is 01:15 UTC, so times compare by instant; the offset is checked separately
  // because equality does not cover it.
  EXPECT_EQ(r.CreatedAt, base::Time::FromCivil(2026, 9, 30, 1, 15, 0, 500000000, 0));
  EXPECT_EQ(r.CreatedAt.Offset(), 7 * 3600);
  ASSERT_EQ(r.Steps.size(), 1u);
  EXPECT_EQ(r.Steps[0].Boxes.at("f1").at(0).X, 1.0);
  ASSERT_EQ(r.Files.size(), 1u);
  // 3000000000 does not fit in 32 bits, so this fails if Size is narrowed.
  EXPECT_EQ(r.Files[0].Size, 3000000000);
  EXPECT_TRUE(r.History.empty());

  const char* bad[] = {
      R"({"current":"1"})",         // a text for a number
      R"({"current":1.5})",         // a fraction for an integer
      R"({"current":2147483648})",  // out of the 32-bit range
      R"({"createdAt":"30/09/2026"})",
      R"({"steps":{}})",
      R"({"files":[{"size":true}]})",
      R"([])",
  };
  // Each text gets a fresh record, since a failed read may already have filled some fields.
  for (const char* text : bad) {
    Request x;
    EXPECT_TRUE(DecodeJSON(text, x)) << text;
  }
  // A syntax error names the position, never the text (which may carry a password).
  Request x;
  // The closing brace is left out, so parsing fails after the password has been read.
  base::Error err = DecodeJSON(R"({"password":"bí mật")", x);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("bí mật"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace api
