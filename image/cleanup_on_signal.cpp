#include "image/cleanup_on_signal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <cerrno>

namespace {

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The temporary output, the linker's directory, and room to spare.
constexpr int slot_count = 4;

struct slot {
    volatile sig_atomic_t used;
    cleanup_kind kind;
    char path[PATH_MAX];
};

slot slots[slot_count];
volatile pid_t child;
// A signal that was ignored when the command started (nohup) stays ignored.
bool installed[std::size(handled_signals)];

sigset_t handled_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : handled_signals)
        sigaddset(&set, s);
    return set;
}

// Only async-signal-safe calls: the directory's entries are read with the
// getdents64 system call, not with readdir, which may allocate.
void empty_and_remove(const char* path) {
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        alignas(8) char buf[4096];
        for (;;) {
            const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
            if (n <= 0)
                break;
            for (long at = 0; at < n;) {
                // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
                unsigned short reclen;
                memcpy(&reclen, buf + at + 16, sizeof reclen);
                const char* name = buf + at + 19;
                if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
                    unlinkat(fd, name, 0);
                at += reclen;
            }
        }
        close(fd);
    }
    rmdir(path);
}

void on_signal(int signo) {
    const int saved_errno = errno;
    if (const pid_t pid = child; pid > 0) {
        // SIGTERM lets ld.lld remove its own temporary output first.
        kill(pid, SIGTERM);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (slot& s : slots)
        if (s.used && s.kind == cleanup_kind::file)
            unlink(s.path);
    for (slot& s : slots)
        if (s.used && s.kind == cleanup_kind::directory)
            empty_and_remove(s.path);
    // Delivered with the default action once the handler returns and the
    // signal is no longer blocked.
    signal(signo, SIG_DFL);
    raise(signo);
    errno = saved_errno;
}

} // namespace

void install_cleanup_on_signal() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_mask = handled_set();
    for (size_t i = 0; i < std::size(handled_signals); ++i) {
        struct sigaction old {};
        if (sigaction(handled_signals[i], nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        installed[i] = sigaction(handled_signals[i], &sa, nullptr) == 0;
    }
}

signals_held::signals_held() {
    const sigset_t set = handled_set();
    sigprocmask(SIG_BLOCK, &set, &previous);
}

signals_held::~signals_held() { sigprocmask(SIG_SETMASK, &previous, nullptr); }

int register_for_cleanup(const std::string& path, cleanup_kind kind) {
    if (path.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < slot_count; ++i) {
        if (!slots[i].used) {
            memcpy(slots[i].path, path.c_str(), path.size() + 1);
            slots[i].kind = kind;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            slots[i].used = 1;
            return i;
        }
    }
    return -1;
}

void unregister_for_cleanup(int slot) {
    if (slot >= 0 && slot < slot_count)
        slots[slot].used = 0;
}

void register_child(pid_t pid) { child = pid; }

void reset_signals_for_child() {
    for (size_t i = 0; i < std::size(handled_signals); ++i)
        if (installed[i])
            signal(handled_signals[i], SIG_DFL);
    const sigset_t set = handled_set();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}
