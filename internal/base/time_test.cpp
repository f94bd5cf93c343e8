/*
 * Exercises base::Time through its text forms, its civil fields and its arithmetic, and checks the
 * local offset against the system's date command. Several tests walk a table of inputs and
 * expected results, naming a failing row by its text or layout. The tests share no objects, but
 * outside Windows the last one sets TZ for the whole process and leaves it set, so a test added
 * after it runs in that zone.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/support/tool.h"

namespace {

using base::Time;

TEST(Time, ZeroTimeIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  // The first day of year 1 lies 719162 days before 1970-01-01, and 719162 * 86400 = 62135596800.
  EXPECT_EQ(zero.Unix(), -62135596800LL);
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  auto back = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->IsZero());
  // The same instant written in another offset is still the zero instant.
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T07:00:00+07:00")->IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_EQ(zero.Civil().year, 1);
  EXPECT_EQ(zero.Civil().weekday, 1);  // a Monday
}

TEST(Time, RFC3339RoundTripKeepsTheOffset) {
  struct Case {
    const char* text;
    std::int64_t unix;
    std::int32_t nanos, offset;
    const char* written;  // "" when the text is written back as it stands
  } cases[] = {
      {"2026-03-05T09:07:08+07:00", 1772676428, 0, 25200, ""},
      {"2026-03-05T02:07:08Z", 1772676428, 0, 0, ""},
      {"2026-03-04T22:37:08-03:30", 1772676428, 0, -12600, ""},
      {"2026-03-05T02:07:08+00:00", 1772676428, 0, 0, "2026-03-05T02:07:08Z"},
      {"2026-03-05t02:07:08z", 1772676428, 0, 0, "2026-03-05T02:07:08Z"},
      {"2026-03-05T02:07:08.5Z", 1772676428, 500000000, 0, ""},
      {"2026-03-05T02:07:08.120000000Z", 1772676428, 120000000, 0, "2026-03-05T02:07:08.12Z"},
      {"2026-03-05T02:07:08.1234567891Z", 1772676428, 123456789, 0, "2026-03-05T02:07:08.123456789Z"},
      {"2024-02-29T12:00:00Z", 1709208000, 0, 0, ""},
      {"1969-12-31T23:59:59Z", -1, 0, 0, ""},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0, ""},
      {"0001-01-01T00:00:00Z", -62135596800LL, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Time::ParseRFC3339(c.text);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(t->Unix(), c.unix);
    EXPECT_EQ(t->Nanos(), c.nanos);
    EXPECT_EQ(t->Offset(), c.offset);
    // For "" the first character is the terminator, which selects the input text itself as the
    // expected output.
    EXPECT_EQ(t->RFC3339(), *c.written ? c.written : c.text);
    // Equality looks at the instant and not at the offset, so this line alone would miss a lost
    // offset; the text comparison above catches that.
    EXPECT_EQ(*Time::ParseRFC3339(t->RFC3339()), *t);
  }
  EXPECT_EQ(Time::ParseRFC3339("2026-03-05T09:07:08+07:00")->UTC().RFC3339(), "2026-03-05T02:07:08Z");
}

TEST(Time, RFC3339RefusesMalformedAndOutOfRangeFields) {
  // The rows cover missing parts, wrong digit counts and separators, and fields out of range, such
  // as 29 February in 1900, which is divisible by 100 but not by 400. The last row begins with a
  // full-width digit: only ASCII digits count.
  const char* bad[] = {"",
                       "2026-03-05",
                       "2026-3-05T09:07:08Z",
                       "2026-03-05 09:07:08Z",
                       "2026-03-05T09:07:08",
                       "2026-03-05T09:07Z",
                       "2026-03-05T09:07:08.Z",
                       "2026-03-05T09:07:08+07",
                       "2026-03-05T09:07:08+0700",
                       "2026-03-05T09:07:08+24:00",
                       "2026-03-05T09:07:08+07:60",
                       "2026-03-05T09:07:08Zjunk",
                       "2026-13-01T00:00:00Z",
                       "2026-00-01T00:00:00Z",
                       "2026-04-31T00:00:00Z",
                       "2023-02-29T00:00:00Z",
                       "1900-02-29T00:00:00Z",
                       "2026-03-05T24:00:00Z",
                       "2026-03-05T23:60:00Z",
                       "2026-03-05T23:59:60Z",
                       "+2026-03-05T00:00:00Z",
                       "２026-03-05T00:00:00Z"};
  for (const char* t : bad) {
    auto r = Time::ParseRFC3339(t);
    EXPECT_FALSE(r.ok()) << t;
    // EXPECT_FALSE does not end the test, so the error is read only when there is one.
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(base::ErrInvalidTime())) << t;
    }
  }
  EXPECT_TRUE(Time::ParseRFC3339("2000-02-29T00:00:00Z").ok());
}

TEST(Time, FormatWithReferenceLayouts) {
  // This is 09:07:08.12 at +07:00; the single-digit fields show which layouts pad with zeros.
  Time t = Time::FromCivil(2026, 3, 5, 9, 7, 8, 120000000, 7 * 3600);
  struct Case {
    const char* layout;
    const char* want;
  } cases[] = {
      {"15:04", "09:07"},
      {"15:04:05", "09:07:08"},
      {"02/01/2006", "05/03/2026"},
      {"02/01", "05/03"},
      {"20060102", "20260305"},
      {"20060102150405", "20260305090708"},
      {"2006-01-02", "2026-03-05"},
      {"Ngày 02 tháng 01 năm 2006, 15 giờ 04", "Ngày 05 tháng 03 năm 2026, 09 giờ 07"},
      {"Mon Monday Jan January", "Thu Thursday Mar March"},
      {"2/1/06 3:4:5 PM pm", "5/3/26 9:7:8 AM am"},
      {"15:04:05.000", "09:07:08.120"},
      {"15:04:05.999", "09:07:08.12"},
      {"15:04:05,000000", "09:07:08,120000"},
      {"Z07:00 -07:00 -0700 Z07", "+07:00 +07:00 +0700 +07"},
      {"2006-01-02T15:04:05Z07:00", "2026-03-05T09:07:08+07:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Format(c.layout), c.want) << c.layout;
  Time u = t.UTC();
  // A zero offset prints as Z under the Z07:00 form but as +0000 under the purely numeric one.
  EXPECT_EQ(u.Format("15:04 Z07:00 -0700"), "02:07 Z +0000");
  EXPECT_EQ(u.Format("03 PM .999"), "02 AM .12");
  // Without a fraction, .999 vanishes together with its point, while .000 keeps its three digits.
  EXPECT_EQ(Time::FromCivil(2026, 1, 1, 0, 0, 0, 0, 0).Format("05.999|05.000"), "00|00.000");
  EXPECT_EQ(Time::FromCivil(2026, 1, 1, 13, 0, 0, 0, 0).Format("03PM"), "01PM");
  EXPECT_EQ(Time::FromCivil(2026, 1, 1, 0, 0, 0, 0, -5400).Format("Z07:00"), "-01:30");
}

TEST(Time, CivilNormalisesAndArithmetic) {
  // FromCivil carries fields that are out of range: month 13 becomes January of the next year, day
  // 0 the last day of the month before, and second 60 rolls over to midnight. ParseRFC3339 refuses
  // month 13 and second 60 instead.
  EXPECT_EQ(Time::FromCivil(2025, 13, 1, 0, 0, 0, 0, 0).RFC3339(), "2026-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromCivil(2026, 3, 0, 0, 0, 0, 0, 0).RFC3339(), "2026-02-28T00:00:00Z");
  EXPECT_EQ(Time::FromCivil(2026, 1, 1, 23, 59, 60, 0, 0).RFC3339(), "2026-01-02T00:00:00Z");
  Time t = Time::FromUnix(10, 900000000);
  EXPECT_EQ(t.AddNanos(200000000).Unix(), 11);
  EXPECT_EQ(t.AddNanos(200000000).Nanos(), 100000000);
  EXPECT_EQ(t.AddNanos(-1000000000).Unix(), 9);
  // 10.9 s - 0.95 s = 9.95 s: the nanoseconds stay non-negative and the whole second is borrowed
  // from Unix().
  EXPECT_EQ(t.AddNanos(-950000000).Nanos(), 950000000);
  EXPECT_EQ(t.AddNanos(-950000000).Unix(), 9);
  EXPECT_EQ(NanosBetween(t.AddSeconds(3), t), 3 * base::kSecond);
  // Nearly 9998 years do not fit in 64-bit nanoseconds, which reach about 292 years, so the
  // difference stops at the minimum and does not wrap.
  EXPECT_EQ(NanosBetween(Time(), Time::FromCivil(9999, 1, 1, 0, 0, 0, 0, 0)), INT64_MIN);
  EXPECT_TRUE(Time::FromUnix(5, 0, 3600) == Time::FromUnix(5, 0, 0));
  EXPECT_TRUE(Time::FromUnix(5) < Time::FromUnix(5, 1));
}

// The local offset comes from the system: compare with the host's date(1) for the same instants.
TEST(Time, LocalOffsetMatchesTheSystem) {
#ifndef _WIN32
  setenv("TZ", "Asia/Ho_Chi_Minh", 1);  // +08:00 in 1970, +07:00 now: the offset depends on the instant
  // localtime_r need not read TZ again by itself, so the change is applied here.
  tzset();
#endif
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{1000000000}, std::int64_t{1772676428}}) {
    auto r = testsupport::RunTool("date -d @" + std::to_string(t) + " +%z");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::string z = r.output.substr(0, 5);  // "+0700"
    // "+0700" gives (0 * 10 + 7) * 3600 + (0 * 10 + 0) * 60 = 25200.
    int want = ((z[1] - '0') * 10 + (z[2] - '0')) * 3600 + ((z[3] - '0') * 10 + (z[4] - '0')) * 60;
    if (z[0] == '-') want = -want;
    EXPECT_EQ(base::LocalOffsetAt(t), want) << t << " " << z;
    EXPECT_EQ(Time::FromUnix(t).Local().Offset(), want);
  }
}

}  // namespace
