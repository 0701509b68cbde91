#include "internal/platform/dotenv/dotenv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "internal/platform/dotenv/environment.h"
#include "internal/platform/fs/fd.h"
#include "internal/platform/slog/format.h"

namespace platform::dotenv {

namespace {

using Statements = std::vector<std::pair<std::string, std::string>>;

// The longest value a statement may have once its references are expanded;
// references that double a value a few dozen times would otherwise exhaust
// memory.
constexpr size_t kMaxValueBytes = size_t(1) << 20;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

bool isReferenceChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

std::string quoted(std::string_view s) {
  std::string out;
  slog::AppendQuoted(out, s);
  return out;
}

// The byte length of the UTF-8 character that starts at s[i], so that an
// offending non-ASCII character is shown whole; 1 for a byte that starts no
// well-formed character.
size_t charLength(std::string_view s, size_t i) {
  size_t width = 1;
  platform::slog::DecodeRune(s, i, width);
  return width;
}

class Parser {
 public:
  explicit Parser(std::string text) : text_(std::move(text)) {}

  Result<Statements> Run() {
    while (pos_ < text_.size()) {
      skipBlanks();
      if (pos_ >= text_.size()) break;
      if (text_[pos_] == '\n') {
        ++pos_;
      } else if (text_[pos_] == '#') {
        skipLine();
      } else if (auto r = statement(); !r) {
        return Fail(r.error());
      }
    }
    return std::move(out_);
  }

 private:
  void skipBlanks() {
    while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
  }
  void skipLine() {
    size_t end = text_.find('\n', pos_);
    pos_ = end == std::string::npos ? text_.size() : end + 1;
  }
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  Result<> statement() {
    if (text_.compare(pos_, 6, "export") == 0 && pos_ + 6 < text_.size() && isBlank(text_[pos_ + 6])) {
      // "export" is a prefix only when a name follows; "export = 1" names
      // a variable called export.
      size_t after = text_.find_first_not_of(" \t", pos_ + 6);
      if (after != std::string::npos && isNameChar(text_[after])) pos_ = after;
    }
    size_t nameStart = pos_;
    while (pos_ < text_.size() && isNameChar(text_[pos_])) ++pos_;
    const size_t nameEnd = pos_;
    std::string name = text_.substr(nameStart, nameEnd - nameStart);
    skipBlanks();
    if (name.empty() || !(at('=') || at(':'))) return badName(nameEnd);
    ++pos_;
    auto value = readValue(name);
    if (!value) return Fail(value.error());
    if (value->size() > kMaxValueBytes) return tooLong(name);
    store(std::move(name), std::move(*value));
    return {};
  }

  // The failure for a statement whose name ends in something other than
  // "=" or ":". It names the line and quotes nothing of it: a line that is
  // no statement may be a value (the rest of a password continued after a
  // backslash, or one whose separator is missing). For the same reason a
  // name followed by blanks and more has the blank as its unexpected
  // character, not the first character of what follows.
  std::unexpected<Error> badName(size_t nameEnd) const {
    if (pos_ >= text_.size()) return Fail("unexpected end of input after variable name " + onLine(pos_));
    size_t at = nameEnd < pos_ && text_[pos_] != '\n' ? nameEnd : pos_;
    return Fail("unexpected character " + quoted(text_.substr(at, charLength(text_, at))) + " in variable name " +
                onLine(at));
  }

  // "on line N", N the 1-based line of the character at i; a line end
  // belongs to the line it ends.
  std::string onLine(size_t i) const {
    const std::string_view before = std::string_view(text_).substr(0, i);
    return "on line " + std::to_string(std::ranges::count(before, '\n') + 1);
  }

  static std::unexpected<Error> tooLong(const std::string& name) { return Fail("value of " + name + " too long"); }

  Result<std::string> readValue(const std::string& name) {
    size_t rawStart = pos_;
    skipBlanks();
    if (at('\'')) {
      size_t close = text_.find('\'', pos_ + 1);
      if (close == std::string::npos) return Fail("unterminated quoted value " + name);
      std::string value = text_.substr(pos_ + 1, close - pos_ - 1);
      pos_ = close + 1;
      skipLine();
      return value;
    }
    if (at('"')) return readDoubleQuoted(name);
    size_t end = text_.find('\n', rawStart);
    if (end == std::string::npos) end = text_.size();
    std::string_view raw(text_.data() + rawStart, end - rawStart);
    pos_ = end;
    // A comment starts at the last "#" that follows a blank.
    for (size_t i = raw.size(); i-- > 1;) {
      if (raw[i] == '#' && isBlank(raw[i - 1])) {
        raw = raw.substr(0, i);
        break;
      }
    }
    while (!raw.empty() && isBlank(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && isBlank(raw.back())) raw.remove_suffix(1);
    return expand(raw, name);
  }

  // Escapes first, then references, so "\\$A" is an escaped backslash
  // before "$A" and keeps the reference literal. "\$" stays as it is for
  // the expansion to read.
  Result<std::string> readDoubleQuoted(const std::string& name) {
    std::string unescaped;
    for (size_t i = pos_ + 1; i < text_.size(); ++i) {
      char c = text_[i];
      if (c == '"') {
        pos_ = i + 1;
        skipLine();
        return expand(unescaped, name);
      }
      if (c == '\\' && i + 1 < text_.size()) {
        char next = text_[++i];
        if (next == '$') unescaped += '\\';
        unescaped += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
      } else {
        unescaped += c;
      }
    }
    return Fail("unterminated quoted value " + name);
  }

  // The references of raw expanded; "\$" gives a literal "$".
  Result<std::string> expand(std::string_view raw, const std::string& name) const {
    std::string value;
    for (size_t i = 0; i < raw.size();) {
      if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '$') {
        value += '$';
        i += 2;
      } else if (raw[i] == '$') {
        i = expandReference(raw, i, value);
        if (i == std::string_view::npos) return tooLong(name);
      } else {
        value += raw[i++];
      }
    }
    return value;
  }

  // Expands the reference whose "$" stands at s[i] into value and returns
  // the index after it, or npos when the value would grow past
  // kMaxValueBytes; a "$" that starts no reference is kept as it is.
  size_t expandReference(std::string_view s, size_t i, std::string& value) const {
    size_t start = i + 1;
    bool braced = start < s.size() && s[start] == '{';
    if (braced) ++start;
    size_t end = start;
    while (end < s.size() && isReferenceChar(s[end])) ++end;
    if (end == start || (braced && (end >= s.size() || s[end] != '}'))) {
      value += '$';
      return i + 1;
    }
    auto it = index_.find(std::string(s.substr(start, end - start)));
    if (it != index_.end()) {
      const std::string& referenced = out_[it->second].second;
      if (value.size() + referenced.size() > kMaxValueBytes) return std::string_view::npos;
      value += referenced;
    }
    return braced ? end + 1 : end;
  }

  void store(std::string name, std::string value) {
    auto [it, inserted] = index_.try_emplace(name, out_.size());
    if (inserted) {
      out_.emplace_back(std::move(name), std::move(value));
    } else {
      out_[it->second].second = std::move(value);
    }
  }

  std::string text_;
  size_t pos_ = 0;
  Statements out_;
  std::unordered_map<std::string, size_t> index_;
};

// Only a regular file is opened: opening a FIFO for reading waits for a
// writer, and a device may never end or may act on being opened. The
// status is read again after opening (without waiting, and without taking
// a terminal) in case the path was replaced in between. The failures read
// "open PATH: ...", as open's own would.
Result<std::string> readFile(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return Fail(SystemError("open " + path, errno));
  const std::string notRegular = "open " + path + ": not a regular file";
  if (!S_ISREG(st.st_mode)) return Fail(notRegular);
  fs::UniqueFd f(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!f.Valid()) return Fail(SystemError("open " + path, errno));
  if (fstat(f.Get(), &st) != 0) return Fail(SystemError("open " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(notRegular);
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = read(f.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read " + path, errno));
    if (n == 0) return content;
    content.append(buf, size_t(n));
  }
}

}  // namespace

Result<Statements> Parse(std::string_view content) {
  std::string text;
  text.reserve(content.size());
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    text += content[i];
  }
  return Parser(std::move(text)).Run();
}

Result<> Load(const std::string& path) {
  auto content = readFile(path);
  if (!content) return Fail(content.error());
  auto statements = Parse(*content);
  if (!statements) return Fail(statements.error());
  SetMissing(*statements);
  return {};
}

}  // namespace platform::dotenv
