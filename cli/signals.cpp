#include "signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "io/byte_io.hpp"
#include "io/mapped_input.hpp"

namespace quindra::cli {
namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_line_open{false};
sigset_t g_stopping_signals;

// The stopping signals are blocked in every thread and taken here, in a thread of their
// own, so that the clean-up may wait: for an in-place write that has begun (it is
// bounded, and cutting it would leave old and new bytes mixed) and for a temporary being
// named and renamed. Further signals meanwhile change nothing; SIGKILL still ends it.
void* take_signals(void*) {
  int signo = 0;
  while (sigwait(&g_stopping_signals, &signo) != 0) {
  }
  g_stop.store(true);
  quindra::stop_output_changes();
  quindra::remove_pending_temporaries();
  if (g_line_open.load()) {
    [[maybe_unused]] const ssize_t written = write(2, "\n", 1);
  }
  _exit(128 + signo);
}

}  // namespace

void install_signal_handlers() {
  sigemptyset(&g_stopping_signals);
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal ignored from the start (nohup, a background job) stays ignored.
    struct sigaction old {};
    if (sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&g_stopping_signals, signo);
  }
  // Blocked before any other thread exists, so that every thread inherits the mask.
  pthread_sigmask(SIG_BLOCK, &g_stopping_signals, nullptr);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (pthread_create(&thread, &attr, take_signals, nullptr) != 0) {
    // No thread to be had: the signals end the tool as they would by default.
    pthread_sigmask(SIG_UNBLOCK, &g_stopping_signals, nullptr);
  }
  pthread_attr_destroy(&attr);
  // A file-size limit then fails the one write (EFBIG), which the file layer handles
  // like any failed write, instead of killing the process with a temporary left behind.
  std::signal(SIGXFSZ, SIG_IGN);
}

namespace {

// A read of a mapped input whose file was cut short: the lost page reads as zeros and the
// run fails before it commits. Any other bus error is what it always was (the handler
// gone, the faulting access repeats and ends the process).
void on_bus_error(int signo, siginfo_t* info, void*) {
  if (quindra::on_mapped_input_fault(info->si_addr)) return;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(signo, &dfl, nullptr);
}

}  // namespace

void map_inputs() {
  struct sigaction bus {};
  bus.sa_sigaction = on_bus_error;
  bus.sa_flags = SA_SIGINFO;
  sigemptyset(&bus.sa_mask);
  if (sigaction(SIGBUS, &bus, nullptr) == 0) enable_mapped_input();
}

bool stop_requested() { return g_stop.load(); }

void set_line_open(bool open) { g_line_open.store(open); }

}  // namespace quindra::cli
