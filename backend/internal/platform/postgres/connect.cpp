#include "internal/platform/postgres/connect.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include "internal/platform/postgres/postgres.h"
#include "internal/platform/process/signals.h"

namespace platform::postgres {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a wait on the socket lasts at most before the interrupt flag is
// looked at again: the signal may have gone to another thread, which
// leaves this thread's poll running.
constexpr auto kSlice = 100ms;

// libpq's own text so far (each attempt has added its "connection to
// server at ... failed: ") after the texts of the connections given up
// before this one, with what ended this one, without the newline.
Error failure(const std::string& before, PGconn* conn, std::string_view cause) {
  std::string text = before + PQerrorMessage(conn);
  text += cause;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return Error(text.empty() ? "connection failed" : std::move(text));
}

// An integer option as libpq reads it: blanks around it allowed, nothing
// else, and within int.
std::optional<int> libpqInt(const char* text) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (end == text || errno != 0 || value < INT_MIN || value > INT_MAX) return std::nullopt;
  while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != '\0') return std::nullopt;
  return int(value);
}

// The bound of one attempt, from the connection's own options (which hold
// PGCONNECT_TIMEOUT when no parameter named connect_timeout); nullopt
// when there is none.
Result<std::optional<std::chrono::seconds>> attemptLimit(PGconn* conn) {
  ConninfoPtr options(PQconninfo(conn));
  if (options == nullptr) return Fail("out of memory");
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") != 0 || o->val == nullptr) continue;
    std::optional<int> seconds = libpqInt(o->val);
    if (!seconds) {
      return Fail("invalid integer value \"" + std::string(o->val) + "\" for connection option \"connect_timeout\"");
    }
    // libpq insists on two seconds, so that rounding never leaves none.
    if (*seconds > 0) return std::optional(std::chrono::seconds(std::max(*seconds, 2)));
  }
  return std::optional<std::chrono::seconds>();
}

// The host, port and address libpq is trying now.
std::string attemptOf(const PGconn* conn) {
  return std::string(PQhost(conn)) + '\n' + PQport(conn) + '\n' + PQhostaddr(conn);
}

enum class Waited { Ready, TimedOut, Interrupted };

// Waits until the socket is ready for what flag asks, the deadline has
// passed, or an interrupt came. A failure is the cause alone.
Result<Waited> waitForSocket(PGconn* conn, PostgresPollingStatusType flag, std::optional<Clock::time_point> deadline) {
  pollfd p{PQsocket(conn), short(flag == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
  if (p.fd < 0) return Fail("invalid socket");
  for (;;) {
    if (process::Interrupted()) return Waited::Interrupted;
    std::chrono::milliseconds slice = kSlice;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= 0s) return Waited::TimedOut;
      slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    const int n = poll(&p, 1, int(slice.count()));
    if (n > 0) return Waited::Ready;
    if (n < 0 && errno != EINTR) return Fail("poll() failed: " + std::string(std::strerror(errno)));
  }
}

// One host of a connection, as libpq pairs its lists: the entries of
// host, hostaddr and port at one position (a single port serves them all).
struct HostEntry {
  std::string host;
  std::string hostaddr;
  std::string port;
};

// The elements of a comma-separated list as libpq splits it (no quoting);
// none for an empty text.
std::vector<std::string> listElements(const std::string& text) {
  std::vector<std::string> elements;
  if (text.empty()) return elements;
  for (auto element : std::views::split(text, ',')) elements.emplace_back(element.begin(), element.end());
  return elements;
}

std::vector<HostEntry> hostEntries(const std::string& hosts, const std::string& addrs, const std::string& ports) {
  const std::vector<std::string> h = listElements(hosts), a = listElements(addrs), p = listElements(ports);
  std::vector<HostEntry> entries(std::max({h.size(), a.size(), size_t(1)}));
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i < h.size()) entries[i].host = h[i];
    if (i < a.size()) entries[i].hostaddr = a[i];
    if (p.size() == 1 || i < p.size()) entries[i].port = p[p.size() == 1 ? 0 : i];
  }
  return entries;
}

std::string joined(const std::vector<HostEntry>& entries, std::string HostEntry::* field) {
  std::string list;
  for (size_t i = 0; i < entries.size(); ++i) list += (i == 0 ? "" : ",") + entries[i].*field;
  return list;
}

// Whether conn is trying entry: PQhost shows the host, else the hostaddr;
// an empty one stands for libpq's default, as an empty port does.
bool isAt(const HostEntry& entry, const PGconn* conn) {
  const std::string& shown = entry.host.empty() ? entry.hostaddr : entry.host;
  return (shown.empty() || shown == PQhost(conn)) && (entry.port.empty() || entry.port == PQport(conn));
}

// A new connection to the hosts after the one conn is trying, with every
// other parameter as conn holds it (its values from the environment
// included); nullptr when no host is left.
Result<ConnPtr> startWithLaterHosts(PGconn* conn) {
  ConninfoPtr options(PQconninfo(conn));
  if (options == nullptr) return Fail("out of memory");
  std::vector<Param> params;
  std::string hosts, addrs, ports;
  bool random = false;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string_view keyword = o->keyword;
    if (keyword == "host") hosts = o->val;
    else if (keyword == "hostaddr") addrs = o->val;
    else if (keyword == "port") ports = o->val;
    else params.push_back({o->keyword, o->val});
    if (keyword == "load_balance_hosts") random = std::string_view(o->val) == "random";
  }
  std::vector<HostEntry> entries = hostEntries(hosts, addrs, ports);
  const auto at = std::ranges::find_if(entries, [conn](const HostEntry& e) { return isAt(e, conn); });
  if (at == entries.end()) return ConnPtr();
  // Shuffled, the hosts before this one in the list may not have had their turn.
  if (random) {
    entries.erase(at);
  } else {
    entries.erase(entries.begin(), at + 1);
  }
  if (entries.empty()) return ConnPtr();
  params.push_back({"host", joined(entries, &HostEntry::host)});
  params.push_back({"hostaddr", joined(entries, &HostEntry::hostaddr)});
  params.push_back({"port", joined(entries, &HostEntry::port)});
  ConnPtr later = StartConnect(params);
  if (later == nullptr) return Fail("out of memory");
  return later;
}

}  // namespace

void FinishConn::operator()(PGconn* conn) const { PQfinish(conn); }

ConnPtr StartConnect(std::span<const Param> params) {
  std::vector<const char*> keywords, values;
  for (const Param& p : params) {
    keywords.push_back(p.keyword.c_str());
    values.push_back(p.value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  return ConnPtr(PQconnectStartParams(keywords.data(), values.data(), 0));
}

Result<> FinishConnect(ConnPtr& conn) {
  std::string before;  // libpq's texts of the connections given up for later hosts
  const auto ended = [&](std::string_view cause) { return Fail(failure(before, conn.get(), cause)); };
  if (PQstatus(conn.get()) == CONNECTION_BAD) return ended("");
  auto limit = attemptLimit(conn.get());
  if (!limit) return ended(limit.error().Text());
  // Where PQconnectStartParams leaves a connection that is under way.
  PostgresPollingStatusType flag = PGRES_POLLING_WRITING;
  std::string attempt;
  std::optional<Clock::time_point> deadline;
  for (;;) {
    if (flag == PGRES_POLLING_OK) return {};
    if (flag != PGRES_POLLING_READING && flag != PGRES_POLLING_WRITING) return ended("");
    if (*limit && attemptOf(conn.get()) != attempt) {
      attempt = attemptOf(conn.get());
      deadline = Clock::now() + **limit;
    }
    auto waited = waitForSocket(conn.get(), flag, deadline);
    if (!waited) return ended(waited.error().Text());
    if (*waited == Waited::Interrupted) return Fail(process::InterruptedError());
    if (*waited == Waited::TimedOut) {
      auto later = startWithLaterHosts(conn.get());
      if (!later) return ended(later.error().Text());
      if (*later == nullptr) return ended("timeout expired");
      before = failure(before, conn.get(), "timeout expired").Text() + '\n';
      conn = std::move(*later);
      flag = PQstatus(conn.get()) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
      attempt.clear();
      continue;
    }
    flag = PQconnectPoll(conn.get());
  }
}

}  // namespace platform::postgres
