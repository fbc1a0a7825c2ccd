// The running process itself: its command line, id, environment, thread names
// and the requests to stop that reach it from outside. Unlike Sys, these act on
// this very process, so tests never replace them. process_posix.cpp and
// process_windows.cpp hold the two implementations; all of it is thread-safe.
#pragma once
#include <string>
#include <vector>

namespace mw {

// The arguments in UTF-8, the program first. POSIX: `argv` as given. Windows:
// taken again from the system's UTF-16 command line, since `argv` is in the
// ANSI code page and loses every character outside it.
std::vector<std::string> command_line(int argc, char **argv);

long current_pid();

// Sets an environment variable of this process (inherited by its children).
void set_env(const std::string &name, const std::string &value);

// Names the calling thread for debuggers and process viewers (Linux keeps 15
// bytes).
void name_this_thread(const std::string &name);

// Starts watching for requests to stop: SIGTERM and SIGINT on POSIX (where
// writes to a closed pipe or socket are also made to fail instead of ending the
// process); Ctrl+C, Ctrl+Break, closing the console and shutting down on
// Windows. The handlers only set a flag. Returns false when they cannot be
// installed.
bool watch_stop_requests();
bool stop_requested();
// Called once the stop steps are done. Windows ends a process as soon as the
// handler of a console close or a shut-down returns, so that handler waits for
// this (a while).
void stop_finished();

}  // namespace mw
