// SIGINT, SIGTERM and SIGHUP end the tool at once: the temporaries of the files in
// flight are removed and the exit status is 128 + the signal's number. Files already
// finished stay; no new file is started.
#pragma once

namespace quindra::cli {

void install_signal_handlers();

// True once a stopping signal has arrived (workers check it before each file).
bool stop_requested();

}  // namespace quindra::cli
