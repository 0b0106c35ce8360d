/*
 * Stops the server on SIGTERM or SIGINT. The signals stay blocked in every thread and are taken
 * synchronously: by takeStopSignal before the server runs, and afterwards by a waiter thread that
 * starts the stop coroutine on the pool's main loop.
 */
#include "app/stop_on_signal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <pthread.h>

#include <csignal>
#include <string>

#include "app/log.hpp"
#include "net/listener.hpp"
#include "net/loop_pool.hpp"
#include "stream/event_stream.hpp"

namespace orvanel {

namespace {
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string stopLine(std::string_view name, int signal) {
  return std::string(name) + " stopping (" + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ")";
}

int takeStopSignal(std::chrono::milliseconds most) {
  const sigset_t set = stopSignals();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(most);
  // The wait splits into seconds and nanoseconds: 1500 ms gives {1, 500000000}.
  const timespec wait{static_cast<time_t>(s.count()),
                      static_cast<long>(std::chrono::nanoseconds(most - s).count())};
  const int signal = sigtimedwait(&set, nullptr, &wait);
  return signal > 0 ? signal : 0;
}

StopOnSignal::StopOnSignal(IoPool& pool, HttpServer& server, EventStreams& streams,
                           std::string name)
    : pool_(pool), server_(server), streams_(streams), name_(std::move(name)), waiter_([this] {
        wait();
      }) {}

StopOnSignal::~StopOnSignal() {
  // Set before the thread is woken with a SIGTERM of its own, so the wait sees it and starts no
  // stop.
  leaving_.store(true);
  // Ends the wait, if no signal has ended it already.
  pthread_kill(waiter_.native_handle(), SIGTERM);
  waiter_.join();
}

void StopOnSignal::wait() {
  const sigset_t set = stopSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  if (leaving_.load()) return;
  asio::co_spawn(pool_.main(), stop(signal), asio::detached);
}

asio::awaitable<void> StopOnSignal::stop(int signal) {
  // The grace is counted from the signal, so the logging and stopping calls come out of it too.
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  logLine(stopLine(name_, signal));
  server_.stop();
  streams_.stop();
  // A client that takes nothing more keeps its connection past the grace; the process ends
  // regardless, and the kernel closes what is left.
  co_await server_.allClosed(deadline);
  pool_.stop();
}

}  // namespace orvanel
