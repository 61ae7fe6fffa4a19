// SIGINT, SIGTERM and SIGHUP end the tool: no new file is started, a file being written
// in place is let finish, the temporaries of the files in flight are removed, and the
// exit status is 128 + the signal's number. Files already finished stay.
#pragma once

namespace quindra::cli {

// Before any thread is started: the signals are then taken by a thread of their own.
void install_signal_handlers();

// Lets the tool remap BMP inputs straight from a read-only mapping of the file, after
// installing the SIGBUS handler that turns a file cut short under its mapping into a
// read error (only this process can own one).
void map_inputs();

// True once a stopping signal has arrived (workers check it before each file).
bool stop_requested();

// Whether standard error ends in a line being redrawn in place (a batch's progress on a
// terminal): a stopping signal then ends that line first, so that the shell's prompt
// starts on a line of its own.
void set_line_open(bool open);

}  // namespace quindra::cli
