// The linear parser against nlohmann's own ordered parse, which is the reference for every result
// and every error position; and an answer with many keys, which nlohmann's ordered parse reads in
// quadratic time.
#include "internal/api/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <iterator>
#include <thread>

#include "internal/api/api.h"

namespace api {
namespace {

// Runs work on its own thread; a quadratic parse would take hours, so once the process has spent
// the limit in processor time the program ends as a failure instead of waiting for it. Processor
// time, not time on the wall: a loaded machine or a sanitizer build stretches the wait, while a
// linear parse still costs a small part of the budget. (msvcrt's clock() is wall time.)
template <class F>
void withinOrEnd(std::chrono::seconds limit, const char* what, F work) {
  std::packaged_task<void()> task(std::move(work));
  auto done = task.get_future();
  const std::clock_t start = std::clock();
  std::thread(std::move(task)).detach();
  while (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (std::clock() - start < static_cast<std::clock_t>(limit.count()) * CLOCKS_PER_SEC) continue;
    std::fprintf(stderr, "%s: not done after %lld s of processor time\n", what, static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  done.get();
}

// An object of n keys of one length ("parameter-0000000" ...) and then last.
std::string manyKeys(int n, const std::string& last) {
  std::string text = "{";
  for (int i = 0; i < n; ++i) {
    std::string digits = std::to_string(i);
    text += "\"parameter-" + std::string(7 - digits.size(), '0') + digits + "\":" + digits + ",";
  }
  return text + last + "}";
}

TEST(ApiJson, SameAsTheOrderedParse) {
  // Repeated keys below and above the size where an object gets its index, nested and at the top.
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"w" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
  wide += "\"inner\":{\"b\":1,\"a\":2,\"b\":[3,{\"c\":null}]},\"inner\":{\"z\":true}}";
  const std::string texts[] = {
      R"({})",
      R"([])",
      R"(null)",
      R"(  7 )",
      R"(-0.5e-3)",
      R"(18446744073709551615)",
      R"(-9223372036854775808)",
      R"("\u00e9\ud83d\ude00")",
      R"({"z":1,"a":2,"m":{"y":[1,2,{"x":"v"}],"b":false}})",
      R"({"a":1,"b":2,"a":3})",
      R"([{"k":1,"k":{"k":2}},[[]],{}])",
      wide,
  };
  for (const auto& text : texts) {
    Json got;
    ASSERT_EQ(json::ParseInto(text, got), std::nullopt) << text;
    const Json want = Json::parse(text);
    EXPECT_EQ(got.dump(), want.dump()) << text;
    EXPECT_EQ(got, want) << text;
  }
}

TEST(ApiJson, FaultsAtTheSameByte) {
  const std::string texts[] = {
      "",
      "{",
      "{\"a\":}",
      "{\"a\":1,}",
      "[1 2]",
      "{} x",
      "\"\xff\"",
      "{\"a\":tru}",
      "[\"\\ud800\"]",
      "01",
      manyKeys(100, "\"x\":"),
  };
  for (const auto& text : texts) {
    Json got = 5;
    const auto fault = json::ParseInto(text, got);
    ASSERT_TRUE(fault) << text;
    EXPECT_TRUE(fault->syntax) << text;
    EXPECT_TRUE(got.is_null()) << text;
    try {
      const Json parsed = Json::parse(text);
      (void)parsed;
      ADD_FAILURE() << "nlohmann parsed " << text;
    } catch (const Json::parse_error& e) {
      EXPECT_EQ(fault->byte, e.byte) << text;
    }
  }
  // A number beyond double's range is not a syntax error, but it does not parse either.
  Json got;
  const auto fault = json::ParseInto("[1e400]", got);
  ASSERT_TRUE(fault);
  EXPECT_FALSE(fault->syntax);
  Request r;
  EXPECT_EQ(DecodeJSON("[1e400]", r).Message(), "JSON: cannot be read");
  EXPECT_EQ(DecodeJSON("{\"id\":", r).Message(), "JSON: syntax error at byte 7");
}

TEST(ApiJson, AnAnswerWithManyKeys) {
  // 200,000 keys beside the record's own (4 MB): nlohmann's ordered parse needs minutes for this,
  // the linear one well under a second.
  const std::string text = manyKeys(200000, R"("id":"r1","status":"pending","parameter-0000007":"again")");
  withinOrEnd(std::chrono::seconds(60), "decoding 200,000 keys", [&] {
    Request r;
    ASSERT_FALSE(DecodeJSON(text, r));
    EXPECT_EQ(r.ID, "r1");
    EXPECT_EQ(r.Status, "pending");
    auto j = ParseJSON(text);
    ASSERT_TRUE(j.ok());
    ASSERT_EQ(j->size(), 200002u);
    EXPECT_EQ(j->begin().key(), "parameter-0000000");
    EXPECT_EQ((*j)["parameter-0000007"], "again");  // the last value, in the first place
    EXPECT_EQ(std::next(j->begin(), 7).key(), "parameter-0000007");
  });
}

struct Inner {
  std::string Name = "mặc định";
  double Size = 0;
};

template <class V>
void Fields(V& v, Inner& r) {
  v("name", r.Name);
  v.omit("size", json::Whole{r.Size});
}

struct Outer {
  std::optional<bool> Share;
  std::optional<std::int64_t> Count;
  Json User;
  Json Boxes = Json::array();
  std::vector<Inner> Items;
  std::vector<Inner> Loose;
  Inner One;
};

template <class V>
void Fields(V& v, Outer& r) {
  v.omit("share", r.Share);
  v("count", r.Count);
  v.omit("user", json::AnObject{r.User});
  v.omit("boxes", json::Objects{r.Boxes});
  v("items", json::NoNulls<Inner>{r.Items});
  v("loose", r.Loose);
  v("one", r.One);
}

TEST(ApiJson, FieldsOfNestedAndNarrowedRecords) {
  Outer empty;
  EXPECT_EQ(DumpJSON(ToJSON(empty)), R"({"count":null,"items":[],"loose":[],"one":{"name":"mặc định"}})");

  Outer o;
  o.Share = false;  // present, so written although false
  o.Count = 3;
  o.User = Json{{"id", "u1"}};
  o.Boxes = Json::array({Json{{"page", 1}}});
  o.Items = {Inner{"a", 190}, Inner{"b", 190.5}, Inner{"c", 1e300}, Inner{"d", -0.0}};
  const std::string text = DumpJSON(ToJSON(o));
  EXPECT_EQ(text,
            R"({"share":false,"count":3,"user":{"id":"u1"},"boxes":[{"page":1}],)"
            R"("items":[{"name":"a","size":190},{"name":"b","size":190.5},{"name":"c","size":1e+300},{"name":"d"}],)"
            R"("loose":[],"one":{"name":"mặc định"}})");
  Outer back;
  ASSERT_FALSE(DecodeJSON(text, back));
  EXPECT_EQ(DumpJSON(ToJSON(back)), text);

  // Keys a stored text lacks keep the record's own values; a null item of a plain list is a
  // record of its defaults.
  Outer partial;
  ASSERT_FALSE(DecodeJSON(R"({"loose":[null,{"size":2}],"one":{"size":7}})", partial));
  ASSERT_EQ(partial.Loose.size(), 2u);
  EXPECT_EQ(partial.Loose[0].Name, "mặc định");
  EXPECT_EQ(partial.Loose[1].Size, 2);
  EXPECT_EQ(partial.One.Name, "mặc định");
  EXPECT_EQ(partial.One.Size, 7);
  EXPECT_FALSE(partial.Share.has_value());

  // Values of a narrowed form are errors as values, never exceptions.
  const char* bad[] = {
      R"({"share":1})",      R"({"count":1.5})",    R"({"user":5})",   R"({"user":[]})", R"({"boxes":{}})",
      R"({"boxes":[{},1]})", R"({"items":[null]})", R"({"items":{}})", R"({"one":"x"})", R"({"items":[{"size":"1"}]})",
  };
  for (const char* text : bad) {
    Outer r;
    EXPECT_TRUE(DecodeJSON(text, r)) << text;
  }
}

}  // namespace
}  // namespace api
