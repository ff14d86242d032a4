/*
 * Runs a program with stdout and stderr on two pipes, reads both until they close, then collects
 * its exit status. start_program forks and hands the pid and the read ends to finish_program,
 * which must be called once for each start because it closes them and reaps the child. scratch_dir
 * gives a test its own directory for the files such programs read and write.
 */
#include "run_program.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

running_program start_program(const std::vector<std::string>& args, const program_options& options) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // Close-on-exec drops the original pipe ends at execv; the copies that dup2 makes on 1 and 2
    // lack the flag and stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // The tests are single-threaded, so the environment may be set here.
        for (const std::string& setting : options.env)
            putenv(const_cast<char*>(setting.c_str()));
        // Groups go first and the user last: after setuid the process is no longer root and could
        // not change the others.
        if (options.unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(nobody_id) != 0 || setuid(nobody_id) != 0))
            _exit(126);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the test process.
        _exit(127);
    }
    // While the parent held a write end, finish_program would never see the end of the output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    return {pid, out_pipe[0], err_pipe[0]};
}

program_result finish_program(running_program& p) {
    program_result r{-1, 0, {}, {}};
    // Both pipes are watched together: reading one to its end first could block a child that has
    // filled the other.
    pollfd fds[2] = {{p.out_fd, POLLIN, 0}, {p.err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so a finished pipe drops out.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    waitpid(p.pid, &status, 0);
    if (WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    // A program killed by signal 9 gives status -1 and signal 9.
    if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    return r;
}

program_result run_program(const std::vector<std::string>& args, const program_options& options) {
    running_program p = start_program(args, options);
    return finish_program(p);
}

program_result run_program(const std::vector<std::string>& args, bool unprivileged) {
    program_options options;
    options.unprivileged = unprivileged;
    return run_program(args, options);
}

scratch_dir::scratch_dir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/image-test.XXXXXX";
    // mkdtemp replaces the six X in place, so pattern then holds the real name.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp");
    path = pattern;
}

scratch_dir::~scratch_dir() {
    // The error_code overload reports failure without throwing, as a destructor should.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::vector<std::string> scratch_dir::entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path))
        names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}
