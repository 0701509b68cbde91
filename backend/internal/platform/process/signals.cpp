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

// The handler may only touch lock-free atomics and async-signal-safe calls.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> firstSignal{0};
sem_t arrived;  // posted by the handler for the watcher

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

void setHandler(int sig, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Calls the handler interrupts resume by themselves; code that polls
  // still sees EINTR and retries.
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
}

}  // namespace

void InstallSignalHandling(std::chrono::milliseconds delay) {
  cancelDelay = delay;
  sem_init(&arrived, 0, 0);
  // The watcher never runs the handler itself; it starts with every
  // interrupt blocked, and the caller's mask is restored after.
  sigset_t interrupts, saved;
  sigemptyset(&interrupts);
  for (const Interrupt& i : kInterrupts) sigaddset(&interrupts, i.sig);
  pthread_sigmask(SIG_BLOCK, &interrupts, &saved);
  std::thread(watch).detach();
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  setHandler(SIGPIPE, SIG_IGN);
  for (const Interrupt& i : kInterrupts) {
    // One that whoever started the process ignores (nohup, a shell's
    // background job) stays ignored, as they asked.
    struct sigaction inherited = {};
    if (sigaction(i.sig, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    setHandler(i.sig, onSignal);
  }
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
