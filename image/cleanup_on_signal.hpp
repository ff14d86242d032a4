// What the command leaves behind when SIGINT, SIGTERM or SIGHUP ends it:
// nothing. Its temporary files and directories and the linker it runs are
// registered here; the handler stops the linker, removes what is registered
// and ends the process by the same signal with its default action, so that
// the exit status tells the signal as for any interrupted command.
//
// Invariant: every temporary file or directory that exists is registered.
// Creation and registration happen with the signals held back
// (signals_held), so that no signal comes between them; removal comes
// before unregistration, and removing what is already gone does no harm.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

// Installs the handler for SIGINT, SIGTERM and SIGHUP.
void install_cleanup_on_signal();

// Holds the three signals back while it lives.
struct signals_held {
    sigset_t previous;
    signals_held();
    ~signals_held();
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
};

enum class cleanup_kind { file, directory };

// A slot for one path; -1 when all are in use (the path is then only
// removed by its owner). Call with the signals held.
int register_for_cleanup(const std::string& path, cleanup_kind kind);
void unregister_for_cleanup(int slot);

// The child that writes into a registered directory: stopped and reaped by
// the handler before the directory is removed. 0 for none. Call with the
// signals held.
void register_child(pid_t pid);

// Restores the default action of the three signals and lets them through:
// for a child between fork and exec.
void reset_signals_for_child();
