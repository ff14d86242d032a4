#include "image/loader_link.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "boot/memory_map.hpp"
#include "image/cleanup_on_signal.hpp"
#include "image/elf32.hpp"
#include "image/file_io.hpp"

namespace {

// What a file of the linker's name on PATH is, as execvp judges it.
enum class path_entry { absent, program, not_executable, not_a_file };

path_entry entry_at(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return path_entry::absent;
    if (!S_ISREG(st.st_mode))
        return path_entry::not_a_file;
    return access(path.c_str(), X_OK) == 0 ? path_entry::program : path_entry::not_executable;
}

// The first program of this name in the PATH's directories, as an absolute
// path: the linker runs in its temporary directory, where a path relative to
// ours would lead nowhere. An empty entry is the current directory, as the
// shell takes it. Files of the name that cannot be run are passed over, as
// the shell does, and noted in skipped.
std::string on_path(const std::string& name, std::vector<std::string>& skipped) {
    const char* path = getenv("PATH");
    if (!path)
        return {};
    const std::string dirs = path;
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string dir = end > at ? dirs.substr(at, end - at) : ".";
        std::error_code failed;
        const std::string file = std::filesystem::absolute(dir + "/" + name, failed).lexically_normal().string();
        switch (failed ? path_entry::absent : entry_at(file)) {
        case path_entry::program: return file;
        case path_entry::not_executable: skipped.push_back(file + " is not executable"); break;
        case path_entry::not_a_file: skipped.push_back(file + " is not a regular file"); break;
        case path_entry::absent: break;
        }
        at = end + 1;
    }
    return {};
}

// Where the linker's files go: a directory of our own, removed with
// everything in it when this goes.
struct temp_dir {
    std::string base;  // TMPDIR, else /tmp
    std::string path;
    uint64_t free_files = UINT64_MAX;  // inodes free in base before the directory was made
    int slot = -1;
    ~temp_dir() {
        if (path.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        unregister_for_cleanup(slot);
    }
};

uint64_t free_bytes(const std::string& dir) {
    struct statvfs vfs;
    if (statvfs(dir.c_str(), &vfs) != 0)
        return UINT64_MAX;
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// The inodes the link takes: its directory, the three inputs and the output.
constexpr uint64_t files_needed = 5;

// A file system that counts no inodes (f_files 0, as btrfs reports it)
// limits the number of files by its space alone.
uint64_t free_files(const std::string& dir) {
    struct statvfs vfs;
    if (statvfs(dir.c_str(), &vfs) != 0 || vfs.f_files == 0)
        return UINT64_MAX;
    return vfs.f_favail;
}

// A file system out of inodes fails a new file with ENOSPC too, whatever
// space it has.
std::string no_room_for_files(const temp_dir& dir) {
    return "no room for more files in " + dir.base + " for the linker's temporary files: its file system has " +
           "no free inodes left (they need " + std::to_string(files_needed) + ", their directory included; " +
           std::to_string(dir.free_files) +
           " were free): remove some files there, or point TMPDIR at a directory with room";
}

// Told with the free space and inodes as they were before the link's files
// took any.
std::string no_space(const temp_dir& dir, uint64_t needed, uint64_t free) {
    if (dir.free_files < files_needed)
        return no_room_for_files(dir);
    return "no space left in " + dir.base + " for the linker's temporary files (they need about " +
           std::to_string(needed) + " bytes; " + std::to_string(free) +
           " were free): free some space there, or point TMPDIR at a directory with room";
}

bool make_temp_dir(temp_dir& dir, std::string& why) {
    const char* base = getenv("TMPDIR");
    dir.base = base && *base ? base : "/tmp";
    dir.free_files = free_files(dir.base);
    std::string pattern = dir.base + "/norvane-mkimage.XXXXXX";
    signals_held held;
    if (!mkdtemp(pattern.data())) {
        if (errno == ENOSPC)
            why = dir.free_files < files_needed ? no_room_for_files(dir)
                                                : "no space left in " + dir.base + " for the linker's temporary files";
        else
            why = "cannot create the linker's temporary directory in " + dir.base + ": " + strerror(errno) +
                  " (set TMPDIR to a directory you may write in)";
        return false;
    }
    dir.path = pattern;
    dir.slot = register_for_cleanup(dir.path, cleanup_kind::directory);
    return true;
}

bool put_input(const temp_dir& dir, const char* name, std::span<const uint8_t> data, uint64_t needed,
               uint64_t free, std::string& why) {
    if (write_file(dir.path + "/" + name, data, why))
        return true;
    if (errno == ENOSPC || errno == EDQUOT)
        why = no_space(dir, needed, free);
    else
        why = "cannot write the linker's input " + dir.path + "/" + name + ": " + why;
    return false;
}

struct run_end {
    bool started;  // false: no process, or one that could not run argv[0]; why says what failed
    int status;    // as waitpid gives it
};

// Runs argv[0] in dir with stdout and stderr captured. The child is
// registered for the signal handler, which stops it before it removes dir.
run_end run_captured(const std::vector<std::string>& args, const std::string& dir, std::string& output,
                     std::string& why) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The child's own temporary files go into dir too, so that they go with
    // it; and a crashing ld.lld prints its stack without running
    // llvm-symbolizer, which would write files of its own.
    std::vector<std::string> env_strings = {"TMPDIR=" + dir, "LLVM_DISABLE_SYMBOLIZATION=1"};
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "TMPDIR=", 7) != 0 && strncmp(*e, "LLVM_DISABLE_SYMBOLIZATION=", 27) != 0)
            env_strings.push_back(*e);
    std::vector<char*> envp;
    for (const std::string& e : env_strings)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // The output, and the errno of a failed chdir or exec, which the child
    // cannot put into words itself (strerror is not async-signal-safe); an
    // exec that succeeds closes the second pipe empty.
    int pipe_fds[2], exec_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        why = "cannot create a pipe: " + std::string(strerror(errno));
        return {false, 0};
    }
    if (pipe2(exec_fds, O_CLOEXEC) != 0) {
        why = "cannot create a pipe: " + std::string(strerror(errno));
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return {false, 0};
    }
    pid_t pid;
    {
        signals_held held;
        pid = fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            reset_signals_for_child();
            dup2(pipe_fds[1], STDOUT_FILENO);
            dup2(pipe_fds[1], STDERR_FILENO);
            int failed[2] = {0, 0};  // the step that failed (0 chdir, 1 exec) and its errno
            if (chdir(dir.c_str()) == 0) {
                execve(argv[0], argv.data(), envp.data());
                failed[0] = 1;
            }
            failed[1] = errno;
            (void)!write(exec_fds[1], failed, sizeof failed);
            _exit(127);
        }
        if (pid > 0)
            register_child(pid);
    }
    if (pid < 0) {
        why = "cannot fork: " + std::string(strerror(errno));
        for (const int fd : {pipe_fds[0], pipe_fds[1], exec_fds[0], exec_fds[1]})
            close(fd);
        return {false, 0};
    }
    close(pipe_fds[1]);
    close(exec_fds[1]);
    int failed[2];
    ssize_t got;
    while ((got = read(exec_fds[0], failed, sizeof failed)) < 0 && errno == EINTR) {
    }
    close(exec_fds[0]);
    if (got == static_cast<ssize_t>(sizeof failed))
        why = failed[0] ? "cannot run " + args[0] + ": " + strerror(failed[1])
                        : "cannot enter the linker's temporary directory " + dir + ": " + strerror(failed[1]);
    char buf[4096];
    for (;;) {
        const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
        if (n > 0)
            output.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(pipe_fds[0]);
    // Waited for without reaping, so that the handler never signals a pid
    // that another process may have been given meanwhile.
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    int status = 0;
    {
        signals_held held;
        register_child(0);
        waitpid(pid, &status, 0);
    }
    if (got == static_cast<ssize_t>(sizeof failed))
        return {false, status};
    return {true, status};
}

// Pairs a symbol name with the member that receives its value, so that one loop can fill them.
struct wanted_symbol {
    const char* name;
    uint32_t linked_loader::*field;
};

constexpr wanted_symbol wanted_symbols[] = {
    {"carried_stream_start", &linked_loader::carried_stream_start},
    {"carried_stream_end", &linked_loader::carried_stream_end},
    {"image_end", &linked_loader::image_end},
    {"loader_globals", &linked_loader::loader_globals},
    {"stack_top", &linked_loader::stack_top},
    {"decoder_workspace", &linked_loader::decoder_workspace},
};

bool read_symbols(std::span<const uint8_t> elf, const Elf32_Ehdr& eh, linked_loader& out, std::string& why) {
    std::vector<Elf32_Shdr> sections;
    if (elf32_section_headers(elf, eh, sections) != elf32_fault::none) {
        why = "the section headers run past the end of the file";
        return false;
    }
    std::vector<elf32_symbol> symbols;
    switch (elf32_symbols(elf, sections, symbols)) {
    case elf32_fault::none: break;
    case elf32_fault::no_symbol_table: why = "it has no symbol table"; return false;
    case elf32_fault::symbol_table_outside: why = "its symbol table runs past the end of the file"; return false;
    default: why = "its string table lies outside the file"; return false;
    }
    for (const wanted_symbol& w : wanted_symbols) {
        const auto it = std::find_if(symbols.begin(), symbols.end(), [&](const elf32_symbol& s) {
            return s.sym.st_shndx != SHN_UNDEF && s.name == w.name;
        });
        if (it == symbols.end()) {
            why = std::string("it does not define ") + w.name;
            return false;
        }
        out.*w.field = it->sym.st_value;
    }
    return true;
}

// Takes the raw loader image and the linked symbols out of the linked ELF.
bool read_linked(std::span<const uint8_t> elf, linked_loader& out, std::string& why) {
    Elf32_Ehdr eh;
    if (elf32_header(elf, eh) != elf32_fault::none || eh.e_machine != EM_MIPS) {
        why = "it is not a little-endian 32-bit MIPS ELF file";
        return false;
    }
    if (eh.e_phentsize != sizeof(Elf32_Phdr) || eh.e_shentsize != sizeof(Elf32_Shdr)) {
        why = "its header tables have unexpected entry sizes";
        return false;
    }
    std::vector<Elf32_Phdr> headers;
    if (elf32_program_headers(elf, eh, headers) != elf32_fault::none) {
        why = "its program headers run past the end of the file";
        return false;
    }
    const Elf32_Phdr* load = nullptr;
    for (const Elf32_Phdr& ph : headers) {
        if (ph.p_type != PT_LOAD)
            continue;
        if (load) {
            why = "it has more than one loadable segment";
            return false;
        }
        load = &ph;
    }
    if (!load || load->p_vaddr != memory_map::link_addr) {
        why = "it has no loadable segment at the link address";
        return false;
    }
    if (!read_symbols(elf, eh, out, why))
        return false;
    const auto segment = elf32_bytes(elf, load->p_offset, load->p_filesz);
    if (out.image_end < memory_map::link_addr || out.image_end - memory_map::link_addr > load->p_filesz ||
        !segment) {
        why = "its loadable segment does not hold the image up to image_end";
        return false;
    }
    out.image.assign(segment->begin(), segment->begin() + (out.image_end - memory_map::link_addr));
    return true;
}

// The linked symbols must say what the memory map says for this image size,
// and the stream must end the image unchanged.
bool check_linked(const linked_loader& l, std::span<const uint8_t> stream, std::string& why) {
    const memory_map::layout map = memory_map::layout_for(l.image.size());
    // carried_stream_end is held against the map's image end, so the stream has to be the last
    // thing in the image: with an end of 0x80012000 and 0x3000 stream bytes it must start at
    // 0x8000f000.
    const struct {
        const char* name;
        uint64_t linked, expected;
    } checks[] = {
        {"carried_stream_end", l.carried_stream_end, map.image_end},
        {"carried_stream_start", l.carried_stream_start, map.image_end - stream.size()},
        {"loader_globals", l.loader_globals, map.loader_globals},
        {"stack_top", l.stack_top, map.stack_top},
        {"decoder_workspace", l.decoder_workspace, map.decoder_workspace},
    };
    for (const auto& c : checks) {
        if (c.linked != c.expected) {
            char msg[160];
            snprintf(msg, sizeof msg, "the link puts %s at 0x%08llx, the memory map at 0x%08llx", c.name,
                     static_cast<unsigned long long>(c.linked), static_cast<unsigned long long>(c.expected));
            why = msg;
            return false;
        }
    }
    if (!std::equal(stream.begin(), stream.end(), l.image.end() - static_cast<ptrdiff_t>(stream.size()))) {
        why = "the carried stream in the linked image differs from the stream given";
        return false;
    }
    return true;
}

} // namespace

bool find_linker(const std::string& built, std::string& found, std::string& why) {
    if (entry_at(built) == path_entry::program) {
        found = built;
        return true;
    }
    const std::string name = std::filesystem::path(built).filename().string();
    std::vector<std::string> names = {name};
    if (name != "ld.lld")
        names.push_back("ld.lld");
    std::vector<std::string> skipped;
    for (const std::string& candidate : names) {
        found = on_path(candidate, skipped);
        if (!found.empty())
            return true;
    }
    std::string there;
    for (const std::string& s : skipped)
        there += (there.empty() ? "" : "; ") + s;
    why = "cannot find the linker ld.lld: it is not at " + built + ", where the build found it, and neither " +
          name + (names.size() > 1 ? " nor ld.lld" : "") + " is on PATH" +
          (skipped.empty() ? "" : " as a program that can be run (" + there + ")") +
          "; install it (on Debian: apt-get install lld) or put it on PATH";
    return false;
}

bool link_loader(const link_tools& tools, std::span<const uint8_t> stream, linked_loader& out,
                 std::string& why) {
    out = {};
    // The linked file holds the stream, the code and up to 64 KiB of
    // alignment before its segment; its inputs are there at the same time.
    const uint64_t output_bound = stream.size() + tools.loader_object.size() + (uint64_t{128} << 10);
    const uint64_t needed = stream.size() + tools.loader_object.size() + tools.script.size() + output_bound;

    temp_dir dir;
    if (!make_temp_dir(dir, why))
        return false;
    const uint64_t free = free_bytes(dir.path);
    // The stream goes in under its bare name, which the script selects it by.
    if (!put_input(dir, "loader.ld", tools.script, needed, free, why) ||
        !put_input(dir, "loader.o", tools.loader_object, needed, free, why) ||
        !put_input(dir, "carried_stream.bin", stream, needed, free, why))
        return false;
    const uint64_t free_for_output = free_bytes(dir.path);
    const std::vector<std::string> args = {
        tools.lld, "-T", "loader.ld", "loader.o", "--format=binary", "carried_stream.bin", "--format=elf",
        "-o", "linked.elf",
    };
    const run_end end = run_captured(args, dir.path, out.linker_output, why);
    if (!end.started)
        return false;
    const int st = end.status;
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        // ld.lld writes its output through a mapping, and a full file
        // system kills it with SIGBUS (or it reports the write error).
        const bool killed = WIFSIGNALED(st);
        if ((killed && WTERMSIG(st) == SIGBUS) ||
            out.linker_output.find("No space left on device") != std::string::npos ||
            (killed && free_for_output < output_bound)) {
            why = no_space(dir, needed, free);
            out.linker_output.clear();
        } else if (WIFEXITED(st)) {
            why = tools.lld + " failed with exit status " + std::to_string(WEXITSTATUS(st));
        } else {
            why = tools.lld + " was killed by signal " + std::to_string(WTERMSIG(st));
        }
        return false;
    }
    std::vector<uint8_t> elf;
    // The linked loader holds at most the kernel load area and some headers.
    switch (read_whole_file(dir.path + "/linked.elf", size_t{1} << 28, elf, why)) {
    case read_status::ok: break;
    case read_status::too_large: why = "the linked loader is unusable: it is larger than 256 MiB"; return false;
    default: why = "cannot read the linked loader: " + why; return false;
    }
    if (!read_linked(elf, out, why)) {
        why = "the linked loader is unusable: " + why;
        return false;
    }
    return check_linked(out, stream, why);
}
