#include "internal/platform/process/signals.h"

#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace platform::process {

namespace {

// The signals that interrupt the run, with their names.
struct Interrupt {
  int sig;
  const char* name;
};
constexpr Interrupt kInterrupts[] = {
    {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};

// The handler may only touch lock-free atomics and async-signal-safe calls,
// and it can reach no other state than the process's: hence these globals.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> firstSignal{0};
sem_t arrived;  // posted by the handler for the watcher

// Set once by InstallSignalHandling, read by the one watcher thread: the
// signal handling, like the signals, belongs to the whole process.
std::chrono::milliseconds cancelDelay = kCancelDelay;
std::mutex registeredMu;  // held while the cancels run, so none outlives its registration
// Every living registration, of every thread (the instance resets of a
// parallel run each have a statement in flight).
std::vector<const std::function<void()>*> registered;

void onSignal(int sig) {
  int expected = 0;
  if (!firstSignal.compare_exchange_strong(expected, sig)) _exit(InterruptStatus(expected));
  sem_post(&arrived);
}

// Waits for the interrupt, gives the call in flight cancelDelay to end by
// itself, then cancels whatever is still registered.
void watch() {
  while (sem_wait(&arrived) != 0 && errno == EINTR) {
  }
  std::this_thread::sleep_for(cancelDelay);
  std::lock_guard lock(registeredMu);
  for (const std::function<void()>* cancel : registered) (*cancel)();
}

Result<> setHandler(int sig, const char* name, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Calls the handler interrupts resume by themselves; code that polls
  // still sees EINTR and retries.
  action.sa_flags = SA_RESTART;
  if (sigaction(sig, &action, nullptr) != 0) return Fail(SystemError(std::string("handle ") + name, errno));
  return {};
}

// Starts the watcher thread. It never runs the handler itself: it starts
// with every interrupt blocked, and the caller's mask is restored after.
Result<> startWatcher() {
  if (sem_init(&arrived, 0, 0) != 0) return Fail(SystemError("sem_init", errno));
  sigset_t interrupts, saved;
  sigemptyset(&interrupts);
  for (const Interrupt& i : kInterrupts) sigaddset(&interrupts, i.sig);
  // pthread_sigmask returns its error rather than setting errno.
  if (int err = pthread_sigmask(SIG_BLOCK, &interrupts, &saved); err != 0) {
    return Fail(SystemError("block the interrupts", err));
  }
  std::thread(watch).detach();
  if (int err = pthread_sigmask(SIG_SETMASK, &saved, nullptr); err != 0) {
    return Fail(SystemError("restore the signal mask", err));
  }
  return {};
}

}  // namespace

Result<> InstallSignalHandling(std::chrono::milliseconds delay) {
  cancelDelay = delay;
  if (auto r = startWatcher(); !r) return Wrapf("install signal handling", r.error());
  if (auto r = setHandler(SIGPIPE, "SIGPIPE", SIG_IGN); !r) return Wrapf("install signal handling", r.error());
  for (const Interrupt& i : kInterrupts) {
    // One that whoever started the process ignores (nohup, a shell's
    // background job) stays ignored, as they asked.
    struct sigaction inherited = {};
    if (sigaction(i.sig, nullptr, &inherited) != 0) {
      return Wrapf("install signal handling", SystemError(std::string("read the handling of ") + i.name, errno));
    }
    if (inherited.sa_handler == SIG_IGN) continue;
    if (auto r = setHandler(i.sig, i.name, onSignal); !r) return Wrapf("install signal handling", r.error());
  }
  return {};
}

int InterruptSignal() { return firstSignal.load(); }

std::string SignalName(int sig) {
  for (const Interrupt& i : kInterrupts) {
    if (i.sig == sig) return i.name;
  }
  return "signal " + std::to_string(sig);
}

Error InterruptedError() { return Error("interrupted"); }

CancelOnInterrupt::CancelOnInterrupt(std::function<void()> cancel) : cancel_(std::move(cancel)) {
  std::lock_guard lock(registeredMu);
  registered.push_back(&cancel_);
}

CancelOnInterrupt::~CancelOnInterrupt() {
  std::lock_guard lock(registeredMu);
  std::erase(registered, &cancel_);
}

}  // namespace platform::process
