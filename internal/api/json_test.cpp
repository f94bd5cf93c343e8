// The linear parser against nlohmann's own ordered parse, which is the reference for every result
// and every error position; and an answer with many keys, which nlohmann's ordered parse reads in
// quadratic time.
#include "internal/api/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iterator>
#include <thread>

#include "internal/api/api.h"

namespace api {
namespace {

// Runs work on its own thread; a quadratic parse would take hours, so past the limit the program
// ends as a failure instead of waiting for it.
template <class F>
void withinOrEnd(std::chrono::seconds limit, const char* what, F work) {
  std::packaged_task<void()> task(std::move(work));
  auto done = task.get_future();
  std::thread(std::move(task)).detach();
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s: not done after %lld s\n", what, static_cast<long long>(limit.count()));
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
      R"({})", R"([])", R"(null)", R"(  7 )", R"(-0.5e-3)", R"(18446744073709551615)", R"(-9223372036854775808)",
      R"("\u00e9\ud83d\ude00")", R"({"z":1,"a":2,"m":{"y":[1,2,{"x":"v"}],"b":false}})",
      R"({"a":1,"b":2,"a":3})", R"([{"k":1,"k":{"k":2}},[[]],{}])", wide,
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
      "", "{", "{\"a\":}", "{\"a\":1,}", "[1 2]", "{} x", "\"\xff\"", "{\"a\":tru}", "[\"\\ud800\"]", "01",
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
  withinOrEnd(std::chrono::seconds(30), "decoding 200,000 keys", [&] {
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

}  // namespace
}  // namespace api
