// Runs a program of the build (argv, no shell) and collects what it printed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct program_result {
    int status;  // exit status, or -1 when it did not exit normally
    int signal;  // the signal that ended it, or 0
    std::string out;
    std::string err;
};

struct program_options {
    // When the tests run as root, the program runs as nobody, so that
    // permissions it would override as root take effect.
    bool unprivileged = false;
    // NAME=VALUE settings over the tests' own environment.
    std::vector<std::string> env;
};

program_result run_program(const std::vector<std::string>& args, bool unprivileged = false);
program_result run_program(const std::vector<std::string>& args, const program_options& options);

// A program started and not yet waited for, for a test that acts while it runs.
struct running_program {
    pid_t pid;
    int out_fd, err_fd;
};
running_program start_program(const std::vector<std::string>& args, const program_options& options = {});
// Collects its output until it ends, and its status.
program_result finish_program(running_program& p);

// The user an unprivileged program runs as when the tests run as root.
constexpr unsigned nobody_id = 65534;

// A fresh directory for one test, removed with everything in it.
struct scratch_dir {
    std::string path;
    scratch_dir();
    ~scratch_dir();
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::vector<std::string> entries() const;
};
