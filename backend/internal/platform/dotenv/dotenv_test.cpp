#include "internal/platform/dotenv/dotenv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "testsupport/dotenv_text.h"
#include "testsupport/process.h"

namespace platform::dotenv {
namespace {

// NAME=VALUE lines, the value in brackets so blanks and line breaks show.
std::vector<std::string> render(const std::vector<std::pair<std::string, std::string>>& statements) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : statements) lines.push_back(name + "=[" + value + "]");
  return lines;
}

// One text and what render should give for it; want also fixes the order of the statements, and
// that a repeated name appears once.
struct ParseCase {
  const char* name;
  std::string input;
  std::vector<std::string> want;
};

TEST(DotenvParse, Statements) {
  // Some cases turn on one character. In "C=${B}_$B_" the second reference is to the unknown name
  // "B_", so only "2_" is left. In "D= #c" the blank right after "=" makes "#" a comment. The four
  // backslashes before "$A" in case D of the escapes shrink to two; the second of these then
  // escapes the "$", which gives "\$A".
  const ParseCase cases[] = {
      {"comments and blank lines", "# top\n\n   \t\n   # indented\nA=1\n#B=2\n", {"A=[1]"}},
      {"export prefix", "export A=1\nexport\tB=2\nexport=3\nexport = 4\n",
       {"A=[1]", "B=[2]", "export=[4]"}},
      {"colon form", "A: 1\nB:2\nC\t: 3\n", {"A=[1]", "B=[2]", "C=[3]"}},
      {"names with dots and digits", "a.b=1\n1X=2\nx_Y.z9=3\n", {"a.b=[1]", "1X=[2]", "x_Y.z9=[3]"}},
      {"blanks around the separator and value", "A = 1\nB=   x  y \t\n  C=3\n", {"A=[1]", "B=[x  y]", "C=[3]"}},
      {"empty values", "A=\nB=   \nC=''\nD=\"\"", {"A=[]", "B=[]", "C=[]", "D=[]"}},
      {"single quotes are literal", "A='x\\ny $B #c \\$'\n", {"A=[x\\ny $B #c \\$]"}},
      {"double quote escapes", "A=\"x\\ny\\rz\\\\w\\q\\\"v\\\"\"\n", {"A=[x\ny\rz\\wq\"v\"]"}},
      {"quoted values span lines", "A=\"l1\nl2\"\nB='m1\nm2'\nC=3\n", {"A=[l1\nl2]", "B=[m1\nm2]", "C=[3]"}},
      {"text after a closing quote", "A=\"q # not\" # comment\nB='x' y\n", {"A=[q # not]", "B=[x]"}},
      {"carriage return line feed", "A=1\r\nB=\"x\r\ny\"\r\n# c\r\nC=3\r\n", {"A=[1]", "B=[x\ny]", "C=[3]"}},
      {"inline comments", "A=x # c\nB=x#y\nC=a #b #c\nD= #c\nE=x\t#c\nF=#x\n",
       {"A=[x]", "B=[x#y]", "C=[a #b]", "D=[]", "E=[x]", "F=[#x]"}},
      {"references", "A=1\nB=$A-${A}\nC=\"<$A>\"\nD='$A'\nE=\\$A\nF=\"\\$A\"\nG=$MISSING.\n",
       {"A=[1]", "B=[1-1]", "C=[<1>]", "D=[$A]", "E=[$A]", "F=[$A]", "G=[.]"}},
      {"what is not a reference stays", "H=${lower}$lower$ ${A\nI=\"$\"\n", {"H=[${lower}$lower$ ${A]", "I=[$]"}},
      {"references see only earlier statements", "A=$B\nB=2\nC=${B}_$B_\n", {"A=[]", "B=[2]", "C=[2_]"}},
      {"escapes before references in double quotes", "A=1\nB=\"x\\\\$A\"\nC=x\\y\nD=\"\\\\\\\\$A\"\nE=\"\\n$A\"\n",
       {"A=[1]", "B=[x$A]", "C=[x\\y]", "D=[\\$A]", "E=[\n1]"}},
      {"later statement wins", "A=1\nB=2\nA=3\nC=$A\n", {"A=[3]", "B=[2]", "C=[3]"}},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.input);
    // The value may be read only after this check; a failing case ends the test here, so its name
    // is put in the message.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(render(*got), c.want) << c.name;
  }
}

TEST(DotenvParse, ReferencesIgnoreTheProcessEnvironment) {
  setenv("DOTENV_TEST_FROM_PROCESS", "process", 1);
  auto got = Parse("A=$DOTENV_TEST_FROM_PROCESS\nB=\"${DOTENV_TEST_FROM_PROCESS}\"\n");
  // Unset before the first assertion, because a failing ASSERT returns at once and would leave the
  // variable to later tests.
  unsetenv("DOTENV_TEST_FROM_PROCESS");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(render(*got), (std::vector<std::string>{"A=[]", "B=[]"}));
}

TEST(DotenvParse, Failures) {
  const std::pair<std::string, std::string> cases[] = {
      {"MY-PASSWORD=hunter2\n", "unexpected character \"-\" in variable name on line 1"},
      {"OK=1\nA B=hunter2\n", "unexpected character \" \" in variable name on line 2"},
      {"VALKEY_PASSWORD S3cret\n", "unexpected character \" \" in variable name on line 1"},
      {"VALKEY_PASSWORD\t S3cret", "unexpected character \"\\t\" in variable name on line 1"},
      {"MY-PASS WORD=hunter2\n", "unexpected character \"-\" in variable name on line 1"},
      {"FOO  ", "unexpected end of input after variable name on line 1"},
      {"FOO \t\nBAR=1\n", "unexpected character \"\\n\" in variable name on line 1"},
      {"=hunter2\n", "unexpected character \"=\" in variable name on line 1"},
      {"FOO\nBAR=1\n", "unexpected character \"\\n\" in variable name on line 1"},
      {"A=1\r\n\r\n# note\r\nFOO\r\n", "unexpected character \"\\n\" in variable name on line 4"},
      {"caf\xc3\xa9=1\n", "unexpected character \"\xc3\xa9\" in variable name on line 1"},
      {"A$=1\n", "unexpected character \"$\" in variable name on line 1"},
      {"FOO", "unexpected end of input after variable name on line 1"},
      {"A=1\n\nFOO", "unexpected end of input after variable name on line 3"},
      {"A=\"hunter2\nB=1\n", "unterminated quoted value A"},
      {"A='hunter2\n", "unterminated quoted value A"},
      {"A=\"hunter2\\\"", "unterminated quoted value A"},
  };
  for (const auto& [input, want] : cases) {
    auto got = Parse(input);
    ASSERT_FALSE(got.has_value()) << input;
    EXPECT_EQ(got.error().Text(), want) << input;
  }
}

// A backslash does not continue a bare value, so the rest of the password
// stands on a line of its own that is no statement: the failure names that
// line and shows not one byte of the password.
TEST(DotenvParse, ALineThatIsNoStatementShowsNothingOfItself) {
  const std::string head = "QZ";
  const std::string rest = "XKW79JQV";
  for (const std::string& end : {std::string("\n"), std::string("")}) {
    auto got = Parse("ENV_MODE=development\nVALKEY_PASSWORD=" + head + "\\\n" + rest + end);
    ASSERT_FALSE(got.has_value()) << end.size();
    const std::string text = got.error().Text();
    EXPECT_EQ(text, end.empty() ? "unexpected end of input after variable name on line 3"
                                : "unexpected character \"\\n\" in variable name on line 3");
    for (char c : head + rest) EXPECT_EQ(text.find(c), std::string::npos) << "the failure shows '" << c << "'";
  }
}

// A value may be 1 MiB long after expansion, not more; the failure names
// the variable and never shows the value.
TEST(DotenvParse, ValueLengthBound) {
  const std::string mib(size_t(1) << 20, 'x');
  // The statement at index 20 reaches exactly 1048576 bytes, the bound itself, and L has the same
  // length without any reference, so both ways of building a value are tried at the limit.
  auto fits = Parse(testsupport::DoublingDotenv(20) + "L='" + mib + "'\n");
  ASSERT_TRUE(fits.has_value()) << fits.error().Text();
  EXPECT_EQ(fits->at(20).second.size(), mib.size());
  EXPECT_EQ(fits->back().second, mib);
  // The bound is met at different points. In "${A}y" the reference just fits and the "y" makes
  // 1048577 bytes, found once the value is complete; in "y$A" the reference is refused before it
  // is appended. With A one byte short of the bound, the second of the eight references is already
  // too much.
  const std::pair<std::string, std::string> cases[] = {
      {testsupport::DoublingDotenv(40), "value of A21 too long"},
      {"A='" + mib + "x'\n", "value of A too long"},
      {"A=" + mib + "\nB=\"${A}y\"\n", "value of B too long"},
      {"A=" + mib + "\nB=y$A\n", "value of B too long"},
      {"A=" + mib.substr(1) + "\nB=$A$A$A$A$A$A$A$A\n", "value of B too long"},
  };
  for (const auto& [input, want] : cases) {
    auto got = Parse(input);
    // The message shows want, not input, as an input here can be over a megabyte long.
    ASSERT_FALSE(got.has_value()) << want;
    EXPECT_EQ(got.error().Text(), want);
  }
}

// Each test gets a fresh directory, and TearDown runs even after a failed ASSERT, so the names
// listed there do not reach the next test. Names outside that list must be unset by the test that
// loads them.
class DotenvLoad : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {"DT_NEW", "DT_SET", "DT_EMPTY", "DT_DUP", "DT_OK", "DT_REF"}) unsetenv(name);
  }
  testsupport::TempDir dir;
};

TEST_F(DotenvLoad, SetsOnlyVariablesThatAreNotPresent) {
  // DT_REF comes out as "file" although DT_SET stays "env": references are resolved within the
  // text before the environment is consulted.
  testsupport::WriteFile(dir.Path() / ".env",
                         "DT_NEW=1\nDT_SET=file\nDT_EMPTY=file\nDT_DUP=a\nDT_DUP=b\nDT_REF=$DT_SET\n");
  setenv("DT_SET", "env", 1);
  // Present but empty, which must keep the file's value out just as "env" does for DT_SET.
  setenv("DT_EMPTY", "", 1);
  auto r = Load((dir.Path() / ".env").string());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const std::pair<const char*, const char*> want[] = {
      {"DT_NEW", "1"}, {"DT_SET", "env"}, {"DT_EMPTY", ""}, {"DT_DUP", "b"}, {"DT_REF", "file"}};
  for (const auto& [name, value] : want) {
    const char* got = std::getenv(name);
    // A std::string must not be built from a null pointer, so a missing variable has to end the
    // test before the comparison.
    ASSERT_NE(got, nullptr) << name;
    EXPECT_EQ(std::string(got), value) << name;
  }
}

TEST_F(DotenvLoad, Failures) {
  testsupport::WriteFile(dir.Path() / "bad.env", "DT_OK=1\nBAD-NAME=2\n");
  const std::string missing = (dir.Path() / "missing.env").string();
  const std::pair<std::string, std::string> cases[] = {
      {missing, "open " + missing + ": No such file or directory"},
      {dir.Path().string(), "open " + dir.Path().string() + ": not a regular file"},
      {"/dev/null", "open /dev/null: not a regular file"},
      {(dir.Path() / "bad.env").string(), "unexpected character \"-\" in variable name on line 2"},
  };
  for (const auto& [path, want] : cases) {
    auto r = Load(path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().Text(), want);
  }
  EXPECT_TRUE(Load(missing).error().Is(ErrorKind::NotExist));
  EXPECT_EQ(std::getenv("DT_OK"), nullptr) << "a malformed file must set nothing";
}

// Opening a FIFO for reading waits for a writer: Load must refuse it by
// its status alone. Should Load wait after all, a writer opened after the
// deadline lets it go, so the test cannot hang.
TEST_F(DotenvLoad, RefusesAFifoWithoutOpeningIt) {
  const std::string fifo = (dir.Path() / "fifo.env").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // Load runs on a thread of its own so that the wait for it can have a deadline.
  auto pending = std::async(std::launch::async, [&] { return Load(fifo); });
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // FAIL returns, and the destructor of a future from std::async blocks until its thread ends,
    // so a waiting Load must be released first. With O_NONBLOCK this open fails at once when no
    // reader is there, instead of waiting itself.
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    FAIL() << "Load waited in open on a FIFO";
  }
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "open " + fifo + ": not a regular file");
}

// Many statements at once, and the environment still works as usual
// afterwards: lookups, changes and removals, of loaded and earlier names.
TEST_F(DotenvLoad, ManyStatementsLeaveAWorkingEnvironment) {
  constexpr int kCount = 2000;
  std::string text;
  for (int i = 0; i < kCount; ++i) text += "DT_MANY_" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
  // DT_SET comes last and is already present when Load runs, so one name is skipped after 2000
  // have been added.
  testsupport::WriteFile(dir.Path() / ".env", text + "DT_SET=file\n");
  setenv("DT_SET", "env", 1);
  ASSERT_TRUE(Load((dir.Path() / ".env").string()).has_value());
  for (int i = 0; i < kCount; ++i) {
    const std::string name = "DT_MANY_" + std::to_string(i);
    const char* got = std::getenv(name.c_str());
    ASSERT_NE(got, nullptr) << name;
    EXPECT_EQ(std::string(got), "v" + std::to_string(i));
  }
  EXPECT_EQ(std::string(std::getenv("DT_SET")), "env");
  // Changes a loaded name, adds a new one, then removes one loaded name and one that was there
  // before Load.
  setenv("DT_MANY_1", "changed", 1);
  setenv("DT_NEW", "new", 1);
  unsetenv("DT_MANY_0");
  unsetenv("DT_SET");
  EXPECT_EQ(std::string(std::getenv("DT_MANY_1")), "changed");
  EXPECT_EQ(std::string(std::getenv("DT_NEW")), "new");
  EXPECT_EQ(std::getenv("DT_MANY_0"), nullptr);
  EXPECT_EQ(std::getenv("DT_SET"), nullptr);
  // The last loaded name must be untouched by the changes and removals around it.
  EXPECT_EQ(std::string(std::getenv("DT_MANY_1999")), "v1999");
  // TearDown does not know these names. DT_MANY_0 is already gone, and unsetenv accepts an absent
  // name.
  for (int i = 0; i < kCount; ++i) unsetenv(("DT_MANY_" + std::to_string(i)).c_str());
}

}  // namespace
}  // namespace platform::dotenv
