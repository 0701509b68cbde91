#include "internal/platform/postgres/dsn.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>
#include <optional>

#include "internal/platform/postgres/postgres.h"

namespace platform::postgres {
namespace {

// The parameters libpq itself reads from a connection string, or nullopt
// when it cannot read it.
std::optional<std::map<std::string, std::string>> libpqParams(const std::string& dsn) {
  char* err = nullptr;
  platform::postgres::ConninfoPtr options(PQconninfoParse(dsn.c_str(), &err));
  if (options == nullptr) {
    PQfreemem(err);
    return std::nullopt;
  }
  std::map<std::string, std::string> out;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out[o->keyword] = o->val;
  }
  return out;
}

TEST(DsnRewrite, ReadsTheStringAsLibpqDoes) {
  const std::string kUrl = "a URL is not supported, write it as key=value pairs";
  struct Case {
    std::string dsn;
    std::string newDbName;
    std::string origDbName;
    std::string rewritten;
    std::string error;
  };
  const Case cases[] = {
      {"host=h port=5432 user=u password=p dbname=meta sslmode=disable", "postgres", "meta",
       "host=h port=5432 user=u password=p dbname=postgres sslmode=disable", ""},
      {"  host=h \t\n dbname=meta\r\n  user=u  ", "postgres", "meta", "host=h dbname=postgres user=u", ""},
      {"dbname=a=b", "postgres", "a=b", "dbname=postgres", ""},
      {"dbname='meta'", "postgres", "meta", "dbname=postgres", ""},
      {"host=h dbname='my db' user=u", "postgres", "my db", "host=h dbname=postgres user=u", ""},
      {"dbname = meta host =h port= 5", "postgres", "meta", "dbname=postgres host =h port= 5", ""},
      {"password='a b\\'c\\\\d =' dbname=meta", "postgres", "meta", "password='a b\\'c\\\\d =' dbname=postgres", ""},
      {"dbname='we\"ird'", "postgres", "we\"ird", "dbname=postgres", ""},
      {"dbname=it\\'s\\ here", "postgres", "it's here", "dbname=postgres", ""},
      {"dbname='a'host=h", "postgres", "a", "dbname=postgres host=h", ""},
      {"dbname=first host=h dbname=second", "postgres", "second", "dbname=postgres host=h dbname=postgres", ""},
      {"host=h dbname=meta", "my 'new' db", "meta", "host=h dbname='my \\'new\\' db'", ""},
      {"dbname=first dbname=", "postgres", "", "", "DSN missing dbname"},
      {"dbname=first dbname=''", "postgres", "", "", "DSN missing dbname"},
      {"DBNAME=meta host=h", "postgres", "", "", "DSN missing dbname"},
      {"host=h user=u password=secret", "postgres", "", "", "DSN missing dbname"},
      {"", "postgres", "", "", "DSN missing dbname"},
      {" \t ", "postgres", "", "", "DSN missing dbname"},
      {"postgresql://u:secret@h/meta", "postgres", "", "", kUrl},
      {"postgresql://u:secret@h/meta?sslmode=disable", "postgres", "", "", kUrl},
      {"postgres://h/meta?dbname=other", "postgres", "", "", kUrl},
      {" \t postgresql://h/meta", "postgres", "", "", kUrl},
      {"postgresql:/h/meta", "postgres", "", "", "invalid DSN token"},
      {"host=h dbname=meta options=postgresql://x", "postgres", "meta", "host=h dbname=postgres options=postgresql://x",
       ""},
      {"dbname=postgres://h/meta", "postgres", "postgres://h/meta", "dbname=postgres", ""},
      {"password=my secret dbname=meta", "postgres", "", "", "invalid DSN token"},
      {"dbname=meta host", "postgres", "", "", "invalid DSN token"},
      {"password='unterminated secret dbname=meta", "postgres", "", "", "invalid DSN token"},
      {"password='ends in backslash\\", "postgres", "", "", "invalid DSN token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto got = RewriteDbName(c.dsn, c.newDbName);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->origDbName, c.origDbName);
    EXPECT_EQ(got->rewritten, c.rewritten);
    // libpq reads the same database from the original and, from the
    // rewritten string, the same parameters with only dbname changed.
    auto before = libpqParams(c.dsn);
    auto after = libpqParams(got->rewritten);
    ASSERT_TRUE(before && after);
    EXPECT_EQ((*before)["dbname"], c.origDbName);
    (*before)["dbname"] = c.newDbName;
    EXPECT_EQ(*before, *after);
  }
}

}  // namespace
}  // namespace platform::postgres
