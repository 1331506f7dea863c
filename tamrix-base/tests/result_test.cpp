/*
 * Checks Result as a value-or-error holder: building and reading both sides, passing an error
 * upward, and dying when an error's value is taken.
 */
#include "tamrix/base/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tamrix {
namespace {

enum class E { Bad, Worse };

Result<int, E> parse(int v) {
  if (v < 0) return Err{E::Bad};
  return v * 2;
}

// On a negative v, TAMRIX_TRY returns parse's error from here, although the value types differ.
Result<std::string, E> chain(int v) {
  TAMRIX_TRY(parse(v));
  return std::string("ok");
}

TEST(Result, ValueErrorAndPropagation) {
  auto a = parse(4);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 8);
  auto b = parse(-1);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), E::Bad);
  EXPECT_EQ(b.value_or(7), 7);
  EXPECT_EQ(*chain(1), "ok");
  EXPECT_EQ(chain(-1).error(), E::Bad);

  Result<void, E> v;
  EXPECT_TRUE(v.ok());
  Result<void, E> w = Err{E::Worse};
  EXPECT_EQ(w.error(), E::Worse);

  Result<std::unique_ptr<int>, E> m = std::make_unique<int>(3);
  // unique_ptr cannot be copied, so value() on an rvalue has to move it out.
  auto p = std::move(m).value();
  EXPECT_EQ(*p, 3);
}

TEST(ResultDeathTest, ValueOfAnErrorIsFatal) {
  auto b = parse(-1);
  EXPECT_DEATH((void)b.value(), "Result::value\\(\\) on an error");
}

}  // namespace
}  // namespace tamrix
