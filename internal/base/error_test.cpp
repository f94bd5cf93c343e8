/*
 * Tests error chains and Result together, from wrapping and searching a chain to the abort on
 * reading a failed result. A local error type with a code and a cause stands for the richer errors
 * that callers derive, and two small halving functions pass a failure up through KX_TRY_ERR. The
 * death test runs its statements in child processes, so the abort does not end the test run.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include "internal/base/result.h"

namespace {

class CodedError final : public base::ErrorBase {
 public:
  CodedError(std::string code, base::Error cause) : code_(std::move(code)), cause_(std::move(cause)) {}
  std::string Message() const override { return code_ + ": " + cause_.Message(); }
  base::Error Unwrap() const override { return cause_; }
  const std::string& code() const { return code_; }

 private:
  std::string code_;
  base::Error cause_;
};

// The static keeps one object for the whole run. Building the error anew on each call would make
// Is() fail, as it compares pointers and not texts.
const base::Error& errEncrypted() {
  static const base::Error e = base::NewSentinel("PDF đang được đặt mật khẩu");
  return e;
}

TEST(Error, SentinelIdentitySurvivesWrappingButNotText) {
  base::Error wrapped = base::Wrap(base::Wrap(errEncrypted(), "open a.pdf"), "analyse a.pdf");
  EXPECT_TRUE(wrapped.Is(errEncrypted()));
  EXPECT_TRUE(base::Is(wrapped, errEncrypted()));
  EXPECT_EQ(wrapped.Message(), "analyse a.pdf");
  EXPECT_EQ(wrapped.Unwrap().Unwrap(), errEncrypted());
  // The same text is not the same error.
  EXPECT_FALSE(base::New("PDF đang được đặt mật khẩu").Is(errEncrypted()));
  // WrapText keeps the text only.
  base::Error flat = base::WrapText(errEncrypted(), "open: " + errEncrypted().Message());
  EXPECT_EQ(flat.Message(), "open: PDF đang được đặt mật khẩu");
  EXPECT_FALSE(flat.Is(errEncrypted()));
  EXPECT_FALSE(flat.Unwrap());
}

TEST(Error, EmptyErrorAndAsThroughTheChain) {
  base::Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");
  EXPECT_FALSE(none.Unwrap());
  EXPECT_TRUE(none.Is(base::Error()));
  EXPECT_FALSE(errEncrypted().Is(base::Error()));
  EXPECT_EQ(none.As<CodedError>(), nullptr);

  base::Error coded(std::make_shared<CodedError>("KX-201", errEncrypted()));
  // The chain is now outer, coded, sentinel, so As() has to go one step down and Is() two.
  base::Error outer = base::Wrap(coded, "sign");
  ASSERT_NE(outer.As<CodedError>(), nullptr);
  EXPECT_EQ(outer.As<CodedError>()->code(), "KX-201");
  // The same address shows that the search hands out the error itself and not a copy.
  EXPECT_EQ(outer.AsShared<CodedError>().get(), coded.get());
  EXPECT_TRUE(outer.Is(errEncrypted()));  // through the coded error's own Unwrap
  EXPECT_EQ(coded.Message(), "KX-201: PDF đang được đặt mật khẩu");
}

base::Result<int> half(int v) {
  if (v % 2) return base::New("odd");
  return v / 2;
}

base::Error quarter(int v, int& out) {
  auto h = half(v);
  // The error must be passed on before the value is read below, as reading a failed result aborts.
  // out is written only after both halvings succeed.
  KX_TRY_ERR(h.error());
  auto q = half(*h);
  KX_TRY_ERR(q.error());
  out = *q;
  return base::Error();
}

TEST(Result, ValueOrError) {
  auto ok = half(8);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 4);
  auto bad = half(3);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "odd");
  EXPECT_EQ(bad.value_or(-1), -1);
  int out = 0;
  EXPECT_FALSE(quarter(8, out));
  EXPECT_EQ(out, 2);
  // 6 halves to 3, so it is the second call that fails.
  EXPECT_EQ(quarter(6, out).Message(), "odd");
  base::Result<std::string> moved = std::string("text");
  std::string s = std::move(moved).value();
  EXPECT_EQ(s, "text");

  // A failure reported with no error is still a failure, in every build.
  base::Result<int> empty = base::Error();
  EXPECT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), base::EmptyResultError());
  EXPECT_EQ(empty.value_or(-1), -1);
}

// Taking the value of a failed result ends the program with the error's text, in release builds
// too (no assert that compiles away).
TEST(ResultDeathTest, ValueOfFailedResultEndsTheProgram) {
  // The threadsafe style starts the test program afresh for the child instead of only forking,
  // which holds up when other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)half(3).value(), "value of a failed result was taken: odd");
  const base::Result<std::string> empty = base::Error();
  EXPECT_DEATH((void)empty->size(), "a failed result without an error");
}

}  // namespace
