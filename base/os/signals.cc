/*
 * Turns SIGINT and SIGTERM into data that one thread reads: both are blocked, so they stay pending
 * until a signalfd hands them over. Start sets up the descriptors and the context before it
 * launches the thread, which polls the signalfd beside an eventfd. The destructor writes to the
 * eventfd, joins the thread and then closes what it was polling.
 */
#include "base/os/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace base {

namespace {

sigset_t ShutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Takes every pending signal off the descriptor without waiting.
void Drain(int fd) {
  signalfd_siginfo info;
  // Ends on the first read that gives no full record; the descriptor is non-blocking, so an empty
  // one fails at once.
  while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
}

}  // namespace

void BlockShutdownSignals() {
  sigset_t set = ShutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::unique_ptr<SignalWaiter>> SignalWaiter::Start(std::function<void(int)> fn) {
  BlockShutdownSignals();
  sigset_t set = ShutdownSet();
  std::unique_ptr<SignalWaiter> w(new SignalWaiter());
  w->sigfd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (w->sigfd_ < 0) return Error::Format("signalfd: {}", std::strerror(errno));
  w->stopfd_ = eventfd(0, EFD_CLOEXEC);
  if (w->stopfd_ < 0) return Error::Format("eventfd: {}", std::strerror(errno));
  auto [ctx, cancel] = WithCancel(Background());
  w->ctx_ = ctx;
  w->cancel_ = cancel;
  w->fn_ = std::move(fn);
  // Started last, because Loop uses the descriptors, cancel_ and fn_ without a lock.
  w->thread_ = std::thread([raw = w.get()] { raw->Loop(); });
  return w;
}

void SignalWaiter::Loop() {
  bool fired = false;
  for (;;) {
    pollfd fds[2] = {{sigfd_, POLLIN, 0}, {stopfd_, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the signal, so one that arrives together with the stop is discarded
    // unreported.
    if (fds[1].revents != 0) {
      Drain(sigfd_);
      return;
    }
    signalfd_siginfo info;
    ssize_t got = read(sigfd_, &info, sizeof info);
    if (got != static_cast<ssize_t>(sizeof info)) continue;
    // The record is read even when ignored; left pending, it would make poll return at once
    // forever.
    if (fired) continue;  // only the first signal counts
    fired = true;
    cancel_();
    if (fn_) fn_(static_cast<int>(info.ssi_signo));
  }
}

SignalWaiter::~SignalWaiter() {
  if (stopfd_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(stopfd_, &one, sizeof one);
    (void)ignored;
  }
  if (thread_.joinable()) thread_.join();
  if (sigfd_ >= 0) close(sigfd_);
  if (stopfd_ >= 0) close(stopfd_);
  if (cancel_) cancel_();
}

}  // namespace base
