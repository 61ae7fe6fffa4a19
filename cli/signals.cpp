#include "signals.hpp"

#include <unistd.h>

#include <csignal>

#include "io/byte_io.hpp"

namespace quindra::cli {
namespace {

volatile std::sig_atomic_t g_stop = 0;

// Only async-signal-safe calls: the library's clean-up is written for this.
extern "C" void on_stop_signal(int signo) {
  g_stop = 1;
  quindra::remove_pending_temporaries();
  _exit(128 + signo);
}

}  // namespace

void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigfillset(&sa.sa_mask);  // a second signal must not interrupt the clean-up
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal ignored from the start (nohup, a background job) stays ignored.
    struct sigaction old {};
    if (sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(signo, &sa, nullptr);
  }
  // A file-size limit then fails the one write (EFBIG), which the file layer handles
  // like any failed write, instead of killing the process with a temporary left behind.
  std::signal(SIGXFSZ, SIG_IGN);
}

bool stop_requested() { return g_stop != 0; }

}  // namespace quindra::cli
