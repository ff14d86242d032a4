// The firmware's side of loading: only a little-endian MIPS ELF32
// executable with one PT_LOAD that fits the RAM is taken, placed where it
// asks (or where the caller moves it) in RAM filled with a pattern.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "board/board.hpp"

namespace {

// The brace-initialised segments in the cases rely on this field order: type, address, file size,
// memory size.
struct segment {
    uint32_t type = PT_LOAD;
    uint32_t vaddr = 0x80001000;
    uint32_t filesz = 8;
    uint32_t memsz = 8;
};

// A small executable whose one segment is "b .; nop" at file offset 0x100.
struct elf_shape {
    uint8_t elf_class = ELFCLASS32;
    uint8_t data = ELFDATA2LSB;
    uint16_t type = ET_EXEC;
    uint16_t machine = EM_MIPS;
    std::vector<segment> segments = std::vector<segment>(1);
    uint32_t phoff = sizeof(Elf32_Ehdr);
    uint16_t phentsize = sizeof(Elf32_Phdr);
    std::size_t truncate_to = 0;  // 0: keep it whole
};

std::vector<uint8_t> build_elf(const elf_shape& s) {
    constexpr uint32_t code_offset = 0x100;
    std::vector<uint8_t> file(code_offset + 8, 0);
    Elf32_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = s.elf_class;
    eh.e_ident[EI_DATA] = s.data;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = s.type;
    eh.e_machine = s.machine;
    eh.e_version = EV_CURRENT;
    eh.e_entry = s.segments.empty() ? 0 : s.segments[0].vaddr;
    eh.e_phoff = s.phoff;
    eh.e_ehsize = sizeof(Elf32_Ehdr);
    eh.e_phentsize = s.phentsize;
    eh.e_phnum = static_cast<uint16_t>(s.segments.size());
    std::memcpy(file.data(), &eh, sizeof eh);
    for (std::size_t i = 0; i < s.segments.size(); ++i) {
        Elf32_Phdr ph{};
        ph.p_type = s.segments[i].type;
        ph.p_offset = code_offset;
        ph.p_vaddr = ph.p_paddr = s.segments[i].vaddr;
        ph.p_filesz = s.segments[i].filesz;
        ph.p_memsz = s.segments[i].memsz;
        ph.p_flags = PF_R | PF_X;
        ph.p_align = 0x1000;
        std::memcpy(file.data() + sizeof eh + i * sizeof ph, &ph, sizeof ph);
    }
    const uint32_t code[2] = {0x1000ffff, 0};
    std::memcpy(file.data() + code_offset, code, sizeof code);
    if (s.truncate_to) {
        file.resize(s.truncate_to);
    }
    return file;
}

TEST(ElfLoad, BadImagesAreRefusedWithAReason) {
    struct refusal {
        const char* what;
        elf_shape shape;
        const char* reason;  // a part of the message
    };
    std::vector<refusal> cases;
    const auto add = [&](const char* what, auto change, const char* reason) {
        elf_shape s;
        change(s);
        cases.push_back({what, s, reason});
    };
    add("big-endian", [](elf_shape& s) { s.data = ELFDATA2MSB; }, "little-endian");
    add("64-bit", [](elf_shape& s) { s.elf_class = ELFCLASS64; }, "32-bit");
    add("another machine", [](elf_shape& s) { s.machine = EM_386; }, "MIPS");
    add("shared object", [](elf_shape& s) { s.type = ET_DYN; }, "ET_EXEC");
    add("two PT_LOADs", [](elf_shape& s) { s.segments.push_back({PT_LOAD, 0x80002000, 8, 8}); }, "found 2");
    add("no PT_LOAD", [](elf_shape& s) { s.segments[0].type = PT_NOTE; }, "found 0");
    add("no program headers, their offset past the file",
        [](elf_shape& s) {
            s.segments.clear();
            s.phoff = 0x10000;
        },
        "found 0");
    add("another program header size", [](elf_shape& s) { s.phentsize = 40; }, "program header size");
    add("another program header size, no program headers",
        [](elf_shape& s) {
            s.segments.clear();
            s.phentsize = 40;
        },
        "program header size");
    add("segment below RAM", [](elf_shape& s) { s.segments[0].vaddr = 0x00001000; }, "does not fit");
    add("segment past RAM's end",
        [](elf_shape& s) { s.segments[0] = {PT_LOAD, static_cast<uint32_t>(board::ram_end) - 0x1000, 8, 0x2000}; },
        "does not fit");
    add("segment's bytes past the file", [](elf_shape& s) { s.segments[0].filesz = s.segments[0].memsz = 0x10000; },
        "outside the file");
    add("program headers past the file", [](elf_shape& s) { s.truncate_to = 60; }, "outside the file");
    add("cut inside the ELF header", [](elf_shape& s) { s.truncate_to = 30; }, "truncated");

    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        EXPECT_EQ(board::load_image(build_elf(c.shape), {}, why), nullptr);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }

    std::string why;
    const std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(board::load_image(text, {}, why), nullptr);
    EXPECT_EQ(why, "not an ELF file");
    EXPECT_EQ(board::load_image({}, {}, why), nullptr);
    EXPECT_EQ(why, "not an ELF file");
    EXPECT_EQ(board::load_file("/nonexistent/boot.img", {}, why), nullptr);
}

TEST(ElfLoad, SegmentPlacedInPatternFilledRamAndEntered) {
    struct placement {
        const char* what;
        std::optional<uint32_t> load_addr;
        uint32_t fill;
        uint32_t expect_at;  // where the segment and the halt are
    };
    const placement cases[] = {
        {"at its address", std::nullopt, 0xdeadbeef, 0x80001000},
        {"moved to the link address", 0x82000000, 0x5a5aa5a5, 0x82000000},
    };
    for (const placement& c : cases) {
        SCOPED_TRACE(c.what);
        elf_shape s;
        s.segments[0].memsz = 16;  // eight bytes beyond the file's, zeroed
        board::config cfg;
        cfg.load_addr = c.load_addr;
        cfg.fill_pattern = c.fill;
        std::string why;
        auto m = board::load_image(build_elf(s), cfg, why);
        ASSERT_TRUE(m) << why;
        EXPECT_EQ(m->image().entry, c.expect_at);
        EXPECT_EQ(m->read_word(c.expect_at), 0x1000ffffu);
        EXPECT_EQ(m->read_word(c.expect_at + 8), 0u);
        EXPECT_EQ(m->read_word(c.expect_at + 12), 0u);
        EXPECT_EQ(m->read_word(c.expect_at + 16), c.fill);
        EXPECT_EQ(m->read_word(c.expect_at - 4), c.fill);
        EXPECT_EQ(m->read_word(board::ram_base), c.fill);
        EXPECT_EQ(m->read_word(static_cast<uint32_t>(board::ram_end - 4)), c.fill);
        EXPECT_EQ(m->image().layout.image_size, 8u);  // the map follows p_filesz

        const board::run_result r = m->run();
        EXPECT_EQ(r.end, board::run_end::halted) << r.error.what;
        EXPECT_EQ(r.halt_pc, c.expect_at);
    }
}

// A file is read up to one byte beyond the largest boot image, never
// further: one of exactly that size loads, a longer one or an endless pipe
// is refused.
TEST(ElfLoad, FilesBeyondTheLargestImageAreRefusedAfterOneByteMore) {
    const std::string refusal = "larger than any boot image (at most " + std::to_string(board::max_image_file) +
                                " bytes)";
    char path_template[] = "/tmp/board-large-XXXXXX";
    const int fd = mkstemp(path_template);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> elf = build_elf({});
    ASSERT_EQ(write(fd, elf.data(), elf.size()), static_cast<ssize_t>(elf.size()));
    for (const std::size_t size : {board::max_image_file, board::max_image_file + 1}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);  // zeros behind the ELF, which nothing reads
        std::string why;
        const auto m = board::load_file(path_template, {}, why);
        EXPECT_EQ(m != nullptr, size == board::max_image_file) << why;
        EXPECT_EQ(why, m ? "" : refusal);
    }
    close(fd);
    unlink(path_template);

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const long capacity = fcntl(pipe_fds[1], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    const auto old_handler = std::signal(SIGPIPE, SIG_IGN);
    uint64_t written = 0;
    std::thread writer([&] {
        const std::vector<uint8_t> chunk(65536, 0);
        for (ssize_t n; (n = write(pipe_fds[1], chunk.data(), chunk.size())) > 0;) {
            written += static_cast<uint64_t>(n);
        }
    });
    std::string why;
    EXPECT_EQ(board::load_file("/proc/self/fd/" + std::to_string(pipe_fds[0]), {}, why), nullptr);
    close(pipe_fds[0]);  // the writer's next write fails
    writer.join();
    close(pipe_fds[1]);
    std::signal(SIGPIPE, old_handler);
    EXPECT_EQ(why, refusal);
    // What the pipe held when the board stopped reading was never read.
    EXPECT_GT(written, board::max_image_file);
    EXPECT_LE(written, board::max_image_file + 1 + static_cast<uint64_t>(capacity));
}

} // namespace
