/*
 * Pins down how errors are chained and read back: the joined text, the causes below it, and the
 * kind, which Wrap does not copy upward. Error codes go through SystemError, so the mapping from
 * errno and the wrapping are tested together. The last test passes values and failures through the
 * conversions of Result.
 */
#include "internal/platform/errors/error.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Error, WrapJoinsContextAndCauseAndKeepsTheCause) {
  const Error inner("connection refused", ErrorKind::Closed);
  const Error outer = Error::Wrap("clear cache", Error::Wrap("scan", inner));
  EXPECT_EQ(outer.Text(), "clear cache: scan: connection refused");
  // ASSERT rather than EXPECT, as the next line would follow a null pointer.
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Text(), "scan: connection refused");
  ASSERT_NE(outer.Cause()->Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Cause()->Text(), "connection refused");
  EXPECT_EQ(outer.Cause()->Cause()->Cause(), nullptr);
}

TEST(Error, IsLooksThroughEveryCauseButKindIsOwn) {
  const Error outer = Error::Wrap("open", Error("gone", ErrorKind::NotExist));
  EXPECT_TRUE(outer.Is(ErrorKind::NotExist));
  EXPECT_FALSE(outer.Is(ErrorKind::Timeout));
  // Wrap gives the outer error no kind of its own, so only Is finds NotExist.
  EXPECT_EQ(outer.Kind(), ErrorKind::Other);
}

TEST(Error, SystemErrorsCarryTheirKindInTheirCause) {
  struct Case {
    int err;
    ErrorKind kind;
    const char* text;
  };
  // EACCES and EPERM share a kind but keep their own texts. EINVAL stands for the codes with no
  // case of their own, which become Other.
  const Case cases[] = {
      {ENOENT, ErrorKind::NotExist, "stat x: No such file or directory"},
      {EACCES, ErrorKind::Permission, "stat x: Permission denied"},
      {EPERM, ErrorKind::Permission, "stat x: Operation not permitted"},
      {ETIMEDOUT, ErrorKind::Timeout, "stat x: Connection timed out"},
      {ECONNRESET, ErrorKind::Closed, "stat x: Connection reset by peer"},
      {EINVAL, ErrorKind::Other, "stat x: Invalid argument"},
  };
  for (const Case& c : cases) {
    const Error e = SystemError("stat x", c.err);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_TRUE(e.Is(c.kind)) << c.text;
    ASSERT_NE(e.Cause(), nullptr) << c.text;
    // The cause holds the bare system text; putting the context back in front must give the whole.
    EXPECT_EQ("stat x: " + e.Cause()->Text(), c.text);
    EXPECT_EQ(e.Cause()->Kind(), c.kind) << c.text;
    EXPECT_EQ(e.Cause()->Cause(), nullptr) << c.text;
  }
}

TEST(Error, TheKindOfASystemErrorIsFoundBelowAnyNumberOfWraps) {
  EXPECT_FALSE(Error::Wrap("load", Error("bad value")).Is(ErrorKind::NotExist));
  // Four errors deep: retry, first and open carry Other, and the system error at the bottom
  // carries NotExist.
  const Error nested = Error::Wrap("retry", Error::Wrap("first", SystemError("open", ENOENT)));
  EXPECT_TRUE(nested.Is(ErrorKind::NotExist));
  EXPECT_EQ(nested.Kind(), ErrorKind::Other);
  EXPECT_EQ(nested.Text(), "retry: first: open: No such file or directory");
}

// Result is std::expected under another name: values, failures and plain
// std::expected values all pass through it unchanged.
TEST(Result, KeepsValueOrErrorThroughEveryConversion) {
  const Result<std::string> value = std::string("dump");
  EXPECT_EQ(*value, "dump");
  EXPECT_EQ(value->size(), 4u);
  const Result<std::string> failed = Wrapf("read", Error("gone", ErrorKind::NotExist));
  EXPECT_EQ(failed.value_or("none"), "none");
  EXPECT_EQ(failed.error().Text(), "read: gone");
  EXPECT_TRUE(failed.error().Is(ErrorKind::NotExist));
  // The failure passes from a string Result to a void one by way of a plain std::expected, its
  // text intact.
  const Result<> passed = std::expected<void, Error>(std::unexpected(failed.error()));
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().Text(), "read: gone");
  // The int 7 is converted to long on the way.
  const Result<long> widened = Result<int>(7);
  EXPECT_EQ(*widened, 7);
}

}  // namespace
}  // namespace platform
