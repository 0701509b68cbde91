#include "internal/platform/postgres/options.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/platform/postgres/layer_test_support.h"

extern char** environ;

namespace {

using platform::postgres::Masked;
using platform::postgres::Param;
using platform::postgres::SecretsOf;
using platform::postgres::layer_test::ScopedEnv;

TEST(Masking, ReplacesAPasswordWhereItStandsAsAValueAndNowhereElse) {
  ScopedEnv pgpassword("PGPASSWORD", nullptr);
  const std::string refused = "FATAL:  password authentication failed for user \"testuser\"";
  struct Case {
    std::string password;  // the password parameter
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      // In the words of a message, a password is one of them.
      {"a", refused, refused},
      {"password", refused, refused},
      {"authentication", refused, refused},
      {"failed", "could not connect: failed, and failed again", "could not connect: failed, and failed again"},
      {"a", "a 'ab' \"ba\" 'a\" password=ab apassword", "a 'ab' \"ba\" 'a\" password=ab apassword"},
      // As the whole content of a quoted value, it is masked.
      {"testuser", refused, "FATAL:  password authentication failed for user \"***\""},
      {"a", "invalid sslmode value: \"a\"", "invalid sslmode value: \"***\""},
      {"a", "value 'a' and \"a\" but not 'a\"", "value '***' and \"***\" but not 'a\""},
      {"it's \"x\"", "ERROR:  invalid input syntax: \"it's \"x\"\"", "ERROR:  invalid input syntax: \"***\""},
      // After password=, up to a blank, a quote or the end.
      {"password", "host=h password=password dbname=d", "host=h password=*** dbname=d"},
      {"a", "password=a\n\"password=a\" password=a", "password=***\n\"password=***\" password=***"},
      {"s3", "x password=s3", "x password=***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password + " in " + c.text);
    EXPECT_EQ(Masked(c.text, SecretsOf(std::vector<Param>{{"password", c.password}})), c.want);
  }
}

TEST(Masking, CoversTheHandedPasswordValuesThatHoldOneAndLibpqsFallback) {
  ScopedEnv pgpassword("PGPASSWORD", "pg-a");
  // libpq reads "sslmode= password=pw" as an sslmode of "password=pw";
  // "inst" is the password the caller hands in.
  const std::vector<Param> params = {{"sslmode", "password=pw"}, {"host", "x password=h"}, {"password", "inst"}};
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"invalid sslmode value: \"password=pw\"", "invalid sslmode value: \"***\""},
      {"could not translate host name \"x password=h\"", "could not translate host name \"***\""},
      {"password=pw password=h \"pg-a\" 'inst'", "password=*** password=*** \"***\" '***'"},
      {"instance pg-a of inst", "instance pg-a of inst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Masked(c.text, SecretsOf(params)), c.want);
  }
}

// The entries of an environment array, up to its end.
std::vector<std::string> entriesOf(char** array) {
  // Copies the strings, so a snapshot keeps its text whatever later happens to the array.
  std::vector<std::string> out;
  for (char** e = array; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

TEST(RedirectingEnvironment, IsDroppedAndTheRestKept) {
  ScopedEnv hostaddr("PGHOSTADDR", "127.0.0.2");
  ScopedEnv service("PGSERVICE", "elsewhere");
  ScopedEnv serviceFile("PGSERVICEFILE", "/nowhere/services.conf");
  ScopedEnv timeout("PGCONNECT_TIMEOUT", "3");
  ScopedEnv passfile("PGPASSFILE", "/nowhere/pgpass");
  ScopedEnv look("PGHOSTADDRESS", "kept");  // only the exact names go
  // Taken after the last ScopedEnv, since setenv may move the array. The pointer and the copy
  // together show later whether the old array was altered.
  char** before = environ;
  const std::vector<std::string> entries = entriesOf(before);
  platform::postgres::DropRedirectingEnvironment();

  EXPECT_EQ(std::getenv("PGHOSTADDR"), nullptr);
  EXPECT_EQ(std::getenv("PGSERVICE"), nullptr);
  for (const char* kept : {"PGSERVICEFILE", "PGCONNECT_TIMEOUT", "PGPASSFILE", "PGHOSTADDRESS"}) {
    EXPECT_NE(std::getenv(kept), nullptr) << kept;
  }
  std::vector<std::string> want;
  for (const std::string& e : entries) {
    // The equals sign makes the whole name count: PGSERVICEFILE and PGHOSTADDRESS begin with a
    // dropped name and must stay. The order of the entries is kept as well.
    if (!e.starts_with("PGHOSTADDR=") && !e.starts_with("PGSERVICE=")) want.push_back(e);
  }
  EXPECT_EQ(entriesOf(environ), want);
  // A thread that was reading the earlier array still finds it whole.
  EXPECT_EQ(entriesOf(before), entries);
  // Compares the pointer, not the contents, so nothing may set a variable between here and the
  // check.
  char** now = environ;
  platform::postgres::DropRedirectingEnvironment();
  EXPECT_EQ(environ, now) << "nothing to drop, nothing replaced";
}

}  // namespace
