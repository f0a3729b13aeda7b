/*
 * Tests for the error types. Error stacks each context in front of the message, newest outermost,
 * and leaves the wrapped cause unchanged. KindError carries its kind through context and compares
 * it along with the message. os_error takes a std::error_code's system text and can join a prefix
 * to it with ": ".
 */
#include "base/error.hpp"

#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velto::base {
namespace {

// Two kinds, so equality can be checked for errors with the same message and a different kind.
enum class Kind { Plain, Special };

TEST(Error, ContextChainsOutermostFirst) {
  const Error inner("Address already in use");
  const Error outer = inner.context("udp 50000").context("bind ice");
  EXPECT_EQ(outer.message(), "bind ice: udp 50000: Address already in use");
  EXPECT_EQ(inner.message(), "Address already in use");  // the cause is left as it was
  EXPECT_EQ(fmt::format("[{}]", outer), "[bind ice: udp 50000: Address already in use]");
  std::ostringstream out;
  out << outer;
  EXPECT_EQ(out.str(), outer.message());
}

TEST(Error, KindSurvivesContextAndTakesPartInEquality) {
  const KindError<Kind> error(Kind::Special, "replayed");
  const auto wrapped = error.context("srtp");
  EXPECT_EQ(wrapped.kind(), Kind::Special);
  EXPECT_EQ(wrapped.message(), "srtp: replayed");
  EXPECT_EQ(fmt::format("{}", wrapped), "srtp: replayed");
  EXPECT_NE(error, KindError<Kind>(Kind::Plain, "replayed"));
  EXPECT_EQ(error, KindError<Kind>(Kind::Special, "replayed"));
}

TEST(Error, OsErrorUsesTheSystemText) {
  const auto code = std::make_error_code(std::errc::address_in_use);
  EXPECT_EQ(os_error(code).message(), code.message());
  EXPECT_EQ(os_error(code, "bind ice udp 50000").message(), "bind ice udp 50000: " + code.message());
}

}  // namespace
}  // namespace velto::base
