/*
 * Builds the raw loader image by running the linker as a child process in a temporary directory
 * and picking the result apart. link_loader writes the stream to a file there, run_captured runs
 * the link, read_linked checks the ELF headers and cuts the image out of the single loadable
 * segment with the help of read_symbols, and check_linked compares addresses and stream bytes with
 * what was expected. The steps depend on that order, a failing step ends the chain with a reason
 * in why, and out is complete only when link_loader returns true.
 */
#include "image/loader_link.hpp"

#include <elf.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "boot/memory_map.hpp"
#include "image/file_io.hpp"

namespace {

// A directory of our own for the linker's input and output, gone when this is.
struct temp_dir {
    std::string path;
    // An empty path means that no directory was made. A copy would remove the same directory when
    // it ends, so pass it by reference.
    ~temp_dir() {
        if (!path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }
};

bool make_temp_dir(temp_dir& dir, std::string& why) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/norvane-mkimage.XXXXXX";
    if (!mkdtemp(pattern.data())) {
        why = "cannot create a temporary directory: " + std::string(strerror(errno));
        return false;
    }
    // Set only after success, so the destructor does not try to remove a directory that was not
    // created.
    dir.path = pattern;
    return true;
}

// Runs argv[0] in dir with stdout and stderr captured; false when it cannot
// be started or does not exit with status 0.
bool run_captured(const std::vector<std::string>& args, const std::string& dir, std::string& output,
                  std::string& why) {
    // argv borrows the strings of args and is built before the fork, because allocating memory in
    // the child is not async-signal-safe. execv does not search PATH and runs after the chdir, so
    // a relative args[0] would be looked up from dir.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int pipe_fds[2];
    // Close-on-exec drops both pipe ends in the linker, while the copies dup2 makes on stdout and
    // stderr stay open.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        why = "cannot create a pipe: " + std::string(strerror(errno));
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        why = "cannot fork: " + std::string(strerror(errno));
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(pipe_fds[1], STDOUT_FILENO);
        dup2(pipe_fds[1], STDERR_FILENO);
        if (chdir(dir.c_str()) == 0)
            execv(argv[0], argv.data());
        const char msg[] = "cannot run the linker\n";
        (void)!write(STDERR_FILENO, msg, sizeof msg - 1);
        // _exit skips the stdio buffers inherited from the parent, which exit would flush a second
        // time. Status 127 is what the parent turns into "cannot run".
        _exit(127);
    }
    // Unless the parent gives up its write end, the read below never sees the end of the output.
    // Draining the pipe before waitpid matters too: a child that fills the pipe would block and
    // never exit.
    close(pipe_fds[1]);
    char buf[4096];
    for (;;) {
        const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
        if (n > 0)
            output.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            why = "cannot wait for " + args[0] + ": " + std::string(strerror(errno));
            return false;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        why = "cannot run " + args[0];
    else if (WIFEXITED(status))
        why = args[0] + " failed with exit status " + std::to_string(WEXITSTATUS(status));
    else
        why = args[0] + " was killed by signal " + std::to_string(WTERMSIG(status));
    return false;
}

// Reads a T at offset `at` of the file, if the file holds it.
template <typename T> std::optional<T> read_at(std::span<const uint8_t> file, uint64_t at) {
    // Written as a subtraction because at + sizeof(T) could wrap. In a file of 100 bytes a 52-byte
    // header fits at 48 but not at 49.
    if (at > file.size() || file.size() - at < sizeof(T))
        return std::nullopt;
    T value;
    std::memcpy(&value, file.data() + at, sizeof(T));
    return value;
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

bool read_symbols(std::span<const uint8_t> elf, const Elf32_Ehdr& eh, linked_loader& out,
                  std::string& why) {
    std::optional<Elf32_Shdr> symtab;
    for (uint32_t i = 0; i < eh.e_shnum && !symtab; ++i) {
        auto sh = read_at<Elf32_Shdr>(elf, eh.e_shoff + uint64_t{i} * sizeof(Elf32_Shdr));
        if (!sh) {
            why = "the section headers run past the end of the file";
            return false;
        }
        if (sh->sh_type == SHT_SYMTAB)
            symtab = sh;
    }
    if (!symtab) {
        why = "it has no symbol table";
        return false;
    }
    auto strtab = read_at<Elf32_Shdr>(elf, eh.e_shoff + uint64_t{symtab->sh_link} * sizeof(Elf32_Shdr));
    // sh_link is tested after the read but before the header found through it is used; a link past
    // the section count could still land on bytes inside the file.
    if (!strtab || symtab->sh_link >= eh.e_shnum || strtab->sh_offset > elf.size() ||
        elf.size() - strtab->sh_offset < strtab->sh_size) {
        why = "its string table lies outside the file";
        return false;
    }
    bool found[std::size(wanted_symbols)] = {};
    // A trailing piece shorter than an entry is ignored: a size of 100 yields six symbols of 16
    // bytes.
    for (uint64_t at = 0; at + sizeof(Elf32_Sym) <= symtab->sh_size; at += sizeof(Elf32_Sym)) {
        auto sym = read_at<Elf32_Sym>(elf, symtab->sh_offset + at);
        if (!sym) {
            why = "its symbol table runs past the end of the file";
            return false;
        }
        if (sym->st_shndx == SHN_UNDEF || sym->st_name >= strtab->sh_size)
            continue;
        const char* name = reinterpret_cast<const char*>(elf.data() + strtab->sh_offset + sym->st_name);
        const size_t room = strtab->sh_size - sym->st_name;
        for (size_t k = 0; k < std::size(wanted_symbols); ++k) {
            const size_t len = strlen(wanted_symbols[k].name);
            // Comparing len + 1 bytes takes in the NUL, so stack_top does not match stack_top2,
            // and len < room keeps the comparison inside the string table. The first definition of
            // a name wins.
            if (!found[k] && len < room && memcmp(name, wanted_symbols[k].name, len + 1) == 0) {
                out.*wanted_symbols[k].field = sym->st_value;
                found[k] = true;
            }
        }
    }
    for (size_t k = 0; k < std::size(wanted_symbols); ++k) {
        if (!found[k]) {
            why = std::string("it does not define ") + wanted_symbols[k].name;
            return false;
        }
    }
    return true;
}

// Takes the raw loader image and the linked symbols out of the linked ELF.
bool read_linked(std::span<const uint8_t> elf, linked_loader& out, std::string& why) {
    auto eh = read_at<Elf32_Ehdr>(elf, 0);
    if (!eh || memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS32 ||
        eh->e_ident[EI_DATA] != ELFDATA2LSB || eh->e_machine != EM_MIPS) {
        why = "it is not a little-endian 32-bit MIPS ELF file";
        return false;
    }
    // The loops step by sizeof, so tables with another entry size would be misread.
    if (eh->e_phentsize != sizeof(Elf32_Phdr) || eh->e_shentsize != sizeof(Elf32_Shdr)) {
        why = "its header tables have unexpected entry sizes";
        return false;
    }
    std::optional<Elf32_Phdr> load;
    for (uint32_t i = 0; i < eh->e_phnum; ++i) {
        auto ph = read_at<Elf32_Phdr>(elf, eh->e_phoff + uint64_t{i} * sizeof(Elf32_Phdr));
        if (!ph) {
            why = "its program headers run past the end of the file";
            return false;
        }
        if (ph->p_type != PT_LOAD)
            continue;
        if (load) {
            why = "it has more than one loadable segment";
            return false;
        }
        load = ph;
    }
    if (!load || load->p_vaddr != memory_map::link_addr) {
        why = "it has no loadable segment at the link address";
        return false;
    }
    if (!read_symbols(elf, *eh, out, why))
        return false;
    // The first test keeps the subtraction from wrapping. An image_end 0x5000 above the link
    // address needs a p_filesz of at least 0x5000, and the whole segment must lie inside the file.
    if (out.image_end < memory_map::link_addr || out.image_end - memory_map::link_addr > load->p_filesz ||
        load->p_offset > elf.size() || elf.size() - load->p_offset < load->p_filesz) {
        why = "its loadable segment does not hold the image up to image_end";
        return false;
    }
    const uint8_t* first = elf.data() + load->p_offset;
    // Segment bytes from image_end on are left out.
    out.image.assign(first, first + (out.image_end - memory_map::link_addr));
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

bool link_loader(const link_tools& tools, std::span<const uint8_t> stream, linked_loader& out,
                 std::string& why) {
    out = {};
    std::error_code ec;
    // The linker runs in the temporary directory, where relative paths would no longer lead to
    // these files.
    const std::string script = std::filesystem::absolute(tools.script, ec).string();
    const std::string object = std::filesystem::absolute(tools.loader_object, ec).string();

    temp_dir dir;
    if (!make_temp_dir(dir, why))
        return false;
    if (!write_file(dir.path + "/carried_stream.bin", stream, why))
        return false;
    // The stream goes in under its bare name, which the script selects it by.
    const std::vector<std::string> args = {
        tools.lld, "-T", script, object, "--format=binary", "carried_stream.bin", "--format=elf",
        "-o", "linked.elf",
    };
    // linker_output is filled even when the link fails, so the caller still has the diagnostics.
    if (!run_captured(args, dir.path, out.linker_output, why))
        return false;
    std::vector<uint8_t> elf;
    // The linked loader holds at most the kernel load area and some headers.
    if (!read_file(dir.path + "/linked.elf", elf, why, size_t{1} << 28))
        return false;
    if (!read_linked(elf, out, why)) {
        why = "the linked loader is unusable: " + why;
        return false;
    }
    return check_linked(out, stream, why);
}
