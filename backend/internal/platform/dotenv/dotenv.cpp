#include "internal/platform/dotenv/dotenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "internal/platform/slog/format.h"

namespace platform::dotenv {

namespace {

using Statements = std::vector<std::pair<std::string, std::string>>;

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
// offending non-ASCII character is shown whole; 1 for a stray byte.
size_t charLength(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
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
        return std::unexpected(r.error());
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
    std::string name = text_.substr(nameStart, pos_ - nameStart);
    skipBlanks();
    if (name.empty() || !(at('=') || at(':'))) return badName(nameStart);
    ++pos_;
    auto value = readValue(name);
    if (!value) return std::unexpected(value.error());
    store(std::move(name), std::move(*value));
    return {};
  }

  // The failure for a statement whose name ends in something other than
  // "=" or ":". What we show near it stops before the separator, so a value
  // (which may be a password) never reaches the message.
  std::unexpected<Error> badName(size_t nameStart) const {
    if (pos_ >= text_.size()) {
      return Fail("unexpected end of input after variable name " + quoted(text_.substr(nameStart)));
    }
    size_t len = charLength(text_, pos_);
    char c = text_[pos_];
    size_t end = c == '=' || c == ':' ? pos_ + 1 : c == '\n' ? pos_ : text_.find_first_of("=:\n", pos_);
    if (end == std::string::npos) end = text_.size();
    return Fail("unexpected character " + quoted(text_.substr(pos_, len)) + " in variable name near " +
                quoted(text_.substr(nameStart, end - nameStart)));
  }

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
    return expandUnquoted(raw);
  }

  // Escapes and references in one pass, so that an escaped backslash
  // cannot turn a following reference into a literal one.
  Result<std::string> readDoubleQuoted(const std::string& name) {
    std::string value;
    size_t i = pos_ + 1;
    while (i < text_.size()) {
      char c = text_[i];
      if (c == '"') {
        pos_ = i + 1;
        skipLine();
        return value;
      }
      if (c == '\\' && i + 1 < text_.size()) {
        char next = text_[i + 1];
        value += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        i += 2;
      } else if (c == '$') {
        i = expandReference(i, value);
      } else {
        value += c;
        ++i;
      }
    }
    return Fail("unterminated quoted value " + name);
  }

  std::string expandUnquoted(std::string_view raw) {
    std::string value;
    for (size_t i = 0; i < raw.size();) {
      if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '$') {
        value += '$';
        i += 2;
      } else if (raw[i] == '$') {
        i = expandReference(raw, i, value);
      } else {
        value += raw[i++];
      }
    }
    return value;
  }

  size_t expandReference(size_t i, std::string& value) { return expandReference(text_, i, value); }

  // Expands the reference whose "$" stands at s[i] into value and returns
  // the index after it; a "$" that starts no reference is kept as it is.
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
    if (it != index_.end()) value += out_[it->second].second;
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
  std::map<std::string, size_t> index_;
};

// A file descriptor closed on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

Result<std::string> readFile(const std::string& path) {
  Fd f{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Fail(SystemError("open " + path, errno));
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = read(f.fd, buf, sizeof buf);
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
  if (!content) return std::unexpected(content.error());
  auto statements = Parse(*content);
  if (!statements) return std::unexpected(statements.error());
  for (const auto& [name, value] : *statements) {
    if (std::getenv(name.c_str()) != nullptr) continue;
    if (setenv(name.c_str(), value.c_str(), 1) != 0) return Fail(SystemError("setenv " + name, errno));
  }
  return {};
}

}  // namespace platform::dotenv
