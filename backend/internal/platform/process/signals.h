#pragma once

// How the command meets signals. A closed standard output never ends it:
// SIGPIPE is ignored, so a write to a reader that went away only fails. A
// first SIGINT, SIGTERM, SIGHUP (its terminal closed) or SIGQUIT asks it to
// stop at its next safe point (after the statement or command in flight);
// the code polls Interrupted() there. A second one of any of them ends the
// process at once.

#include <chrono>
#include <functional>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace platform::process {

// How long a statement may still run after the interrupt before its
// server is asked to cancel it.
inline constexpr std::chrono::milliseconds kCancelDelay{2000};

// Installs the handling; main calls it first, before any other start-up,
// and only once. A second interrupt ends the process at once,
// without running anything, with the status of the first (InterruptStatus).
// An interrupting signal that the process was started with ignored (as
// nohup leaves SIGHUP) stays ignored. cancelDelay is kCancelDelay but in
// tests. Fails, "install signal handling: <step>: <system text>", when a
// system call of the installation fails; the handling is then partial and
// the caller should end the process.
Result<> InstallSignalHandling(std::chrono::milliseconds cancelDelay = kCancelDelay);

// The first interrupting signal received, or 0 while none was. Any thread.
int InterruptSignal();
inline bool Interrupted() { return InterruptSignal() != 0; }

// "SIGINT", "SIGTERM", "SIGHUP" or "SIGQUIT" (else "signal N").
std::string SignalName(int sig);
// The exit status after sig: 128 + its number (130, 143, 129, 131).
inline int InterruptStatus(int sig) { return 128 + sig; }

// What a safe point returns once an interrupt was asked for: "interrupted".
Error InterruptedError();

// Registers, for its lifetime, the way to cut short a call that may block
// for long (a statement waiting on the server): when an interrupt is still
// pending cancelDelay after it arrived, cancel runs once, on a thread of
// its own. The destructor waits for a cancel that is running. Register
// before the safe point's Interrupted() check, so no interrupt is missed.
// Every registration living when the delay ends is cancelled, those of
// every thread; registrations may end in any order.
class CancelOnInterrupt {
 public:
  explicit CancelOnInterrupt(std::function<void()> cancel);
  ~CancelOnInterrupt();
  CancelOnInterrupt(const CancelOnInterrupt&) = delete;
  CancelOnInterrupt& operator=(const CancelOnInterrupt&) = delete;

 private:
  std::function<void()> cancel_;
};

}  // namespace platform::process
