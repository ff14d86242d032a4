// norvane-mkimage as users run it: the boot image it builds, the streams it
// carries, its command line and what it warns about. What it refuses is in
// mkimage_refusal_test.cpp.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "boot/memory_map.hpp"
#include "fixtures.hpp"
#include "run_program.hpp"

namespace {

// run_program hands this path to execv, which does not search PATH. It has to be absolute, because
// FollowsTheUsualCommandLineConventions changes the working directory before it starts the
// program.
const std::string mkimage = NORVANE_MKIMAGE;

// Reads four bytes as a little-endian number: 00 10 00 00 gives 0x1000. The top byte is cast
// before its shift because a byte of 0x80 or more, promoted to int, would reach the sign bit. The
// caller keeps at + 3 inside the file.
uint32_t le32(const std::vector<uint8_t>& f, size_t at) {
    return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<uint32_t>(f[at + 3]) << 24;
}

// The raw loader image inside a boot image: p_filesz bytes from p_offset.
std::vector<uint8_t> raw_image_of(const std::vector<uint8_t>& boot) {
    // The ELF32 header takes 52 bytes and the first program header is expected right behind it, so
    // p_offset is read at byte 56 and p_filesz at byte 68. The tests check the tool's exit status
    // before they come here.
    const uint32_t offset = le32(boot, 52 + 4), size = le32(boot, 52 + 16);
    return {boot.begin() + offset, boot.begin() + offset + size};
}

// Returns 0 when the summary has no such line, so callers must treat 0 as not found. The number is
// hexadecimal, and it counts from the start of the raw loader image, not of the boot image file.
uint32_t stream_offset_from_summary(const std::string& summary) {
    std::smatch m;
    if (!std::regex_search(summary, m, std::regex("the stream starts at offset 0x([0-9a-f]+)")))
        return 0;
    return static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
}

// Pads to eight digits as the summary does: 0x1000 becomes 0x00001000. A wider value is not cut,
// and even 16 digits with the prefix and the final null fit the buffer.
std::string hex8(uint64_t v) {
    char buf[24];
    snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v));
    return buf;
}

// One boot image around a small kernel, shared by the tests that read it.
class BuiltImage : public testing::Test {
protected:
    // Runs once, before the first test of the suite. The tests share these statics and only read
    // them, so their order does not matter. The exit status is left for SetUp to judge.
    static void SetUpTestSuite() {
        dir = new scratch_dir;
        kernel = small_kernel();
        spill(*dir / "kernel.bin", kernel);
        result = run_program({mkimage, *dir / "kernel.bin", "-o", *dir / "boot.img"});
        boot = slurp(*dir / "boot.img");
    }
    // Deleting the scratch_dir also removes the directory and the files in it, so nothing may use
    // the paths after this.
    static void TearDownTestSuite() { delete dir; }
    // A fatal failure here keeps the test body from running, so after a failed build each test
    // reports the tool's own message instead of parsing an image that is not there.
    void SetUp() override { ASSERT_EQ(result.status, 0) << result.err; }

    static scratch_dir* dir;
    static std::vector<uint8_t> kernel, boot;
    static program_result result;
};
// A pointer, so that the directory is made in SetUpTestSuite and not during static initialisation,
// when an exception from mkdtemp failing could not be caught.
scratch_dir* BuiltImage::dir;
std::vector<uint8_t> BuiltImage::kernel, BuiltImage::boot;
program_result BuiltImage::result;

// Relies on packed() giving byte for byte the stream that the tool makes from the same kernel.
TEST_F(BuiltImage, StreamLiesWhereTheSummarySaysAndEndsTheImage) {
    const std::vector<uint8_t> raw = raw_image_of(boot);
    const std::vector<uint8_t> stream = packed(kernel);
    const uint32_t offset = stream_offset_from_summary(result.out);
    ASSERT_GT(offset, 0u) << result.out;
    // Proves that the stream ends the raw image, and also keeps the comparison below within it,
    // since std::equal takes no end for its second range.
    ASSERT_EQ(offset + stream.size(), raw.size());
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), raw.begin() + offset));
    // Nothing but what the loader needs: no leftover files, no chatter on stderr.
    EXPECT_EQ(dir->entries(), (std::vector<std::string>{"boot.img", "kernel.bin"}));
    EXPECT_EQ(result.err, "");
}

TEST_F(BuiltImage, SummaryGivesTheMemoryMapOfThisImage) {
    // The addresses follow from the size of the raw image, so the expected lines are computed from
    // the image just built and stay right when the loader grows or shrinks.
    const memory_map::layout map = memory_map::layout_for(raw_image_of(boot).size());
    const std::string expected[] = {
        std::to_string(kernel.size()) + " bytes",
        hex8(memory_map::link_addr) + "-" + hex8(map.image_end) + "  raw loader image",
        hex8(map.reserved_start) + "-" + hex8(map.relocation_end) + "  reserved region",
        hex8(map.loader_globals) + "-" + hex8(map.loader_globals_end) + "  loader globals",
        hex8(map.loader_globals_end) + "-" + hex8(map.stack_top) + "  loader stack, initial sp " +
            hex8(map.initial_sp),
        hex8(map.decoder_workspace) + "-" + hex8(map.decoder_workspace + memory_map::workspace_bytes(1, 2)) +
            "  decoder workspace",
        hex8(memory_map::load_addr) + "-" + hex8(memory_map::link_addr) + "  kernel load area",
        "checked:           unpacks to the kernel with the loader's own decoder",
    };
    for (const std::string& line : expected)
        EXPECT_NE(result.out.find(line), std::string::npos) << "missing: " << line << "\n" << result.out;
}

TEST_F(BuiltImage, ReadelfSeesOneSegmentFiveSectionsSixSymbols) {
    // -W keeps each table row on one line; the patterns below depend on that.
    const program_result r = run_program({NORVANE_READELF, "-h", "-l", "-S", "-s", "-W", *dir / "boot.img"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string& o = r.out;
    const uint32_t size = static_cast<uint32_t>(raw_image_of(boot).size());
    // Counts matches that do not overlap. Asking for exactly 1 catches a duplicate as well as a
    // missing row. The regex is a named object because sregex_iterator keeps a pointer to it.
    auto count = [&](const std::string& pattern) {
        const std::regex re(pattern);
        return std::distance(std::sregex_iterator(o.begin(), o.end(), re), std::sregex_iterator());
    };
    EXPECT_EQ(count("\\n\\s+LOAD\\s"), 1);
    char load[128];
    // File size and memory size must both equal the raw image's size, so the segment asks for no
    // zero-filled memory behind it. A size of 0x1234 is looked for as 0x01234.
    snprintf(load, sizeof load, "LOAD +0x001000 0x80001000 0x80001000 0x%05x 0x%05x R E 0x1000", size, size);
    EXPECT_EQ(count(load), 1) << o;
    EXPECT_EQ(count("There are 5 section headers"), 1) << o;
    EXPECT_EQ(count("Entry point address: +0x80001000"), 1) << o;
    // Six entries are the null symbol that opens every ELF symbol table and the five checked
    // below.
    EXPECT_EQ(count("Symbol table '.symtab' contains 6 entries"), 1) << o;
    char end[64], bin_size[64];
    // The end symbol is an address in section 1, the size symbol an absolute value. For a size of
    // 0x1234 they are 80002234 and 00001234.
    snprintf(end, sizeof end, "%08x +0 NOTYPE +GLOBAL DEFAULT +1 _binary_loader_bin_end", 0x80001000u + size);
    snprintf(bin_size, sizeof bin_size, "%08x +0 NOTYPE +GLOBAL DEFAULT +ABS _binary_loader_bin_size", size);
    // The casts give all elements of the braced list one type: the two arrays would decay to
    // char*, the literals to const char*, and the list's type could not be deduced.
    for (const char* symbol : {"80001000 +0 SECTION +LOCAL +DEFAULT +1 .text",
                               "80001000 +0 NOTYPE +GLOBAL DEFAULT +1 startup",
                               "80001000 +0 NOTYPE +GLOBAL DEFAULT +1 _binary_loader_bin_start",
                               static_cast<const char*>(end), static_cast<const char*>(bin_size)})
        EXPECT_EQ(count(symbol), 1) << symbol << "\n" << o;
}

TEST(Mkimage, CarriesAGivenStreamAsItIs) {
    scratch_dir dir;
    const std::vector<uint8_t> stream = packed(small_kernel());
    spill(dir / "kernel.lzma", stream);
    const program_result r = run_program({mkimage, "--stream", dir / "kernel.lzma", "-o", dir / "boot.img"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<uint8_t> raw = raw_image_of(slurp(dir / "boot.img"));
    ASSERT_GE(raw.size(), stream.size());
    // Counted back from the end, so this also shows that nothing follows the stream in the raw
    // image.
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), raw.end() - static_cast<ptrdiff_t>(stream.size())));
    // Without a kernel to compare with, the tool reports only how many bytes unpack; the summary
    // for a kernel input says that it unpacks to the kernel.
    EXPECT_NE(r.out.find("checked:           unpacks to all 20000 bytes with the loader's own decoder"),
              std::string::npos)
        << r.out;
}

// As xz writes it once the unknown size is replaced by the kernel's: the
// loader stops at the declared size, right before the end marker.
TEST(Mkimage, CarriesAStreamWhoseEndMarkerFollowsItsDeclaredSize) {
    scratch_dir dir;
    std::vector<uint8_t> stream = end_marker_stream(small_kernel());
    set_declared_size(stream, small_kernel().size());
    spill(dir / "kernel.lzma", stream);
    const program_result r = run_program({mkimage, "--stream", dir / "kernel.lzma", "-o", dir / "boot.img"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("unpacks to all 20000 bytes"), std::string::npos) << r.out;
}

// An input without end is refused once it passes the limit that applies to
// it, not read until memory runs out: a kernel must fit the kernel load
// area, a stream the image, whose limit is the smaller.
TEST(Mkimage, RefusesAnEndlessInputCitingItsLimit) {
    // The kernel's limit is a fixed number, 32 MiB less 4096 bytes. The stream's is not spelled
    // out here: the back-reference \1 only requires that the message gives the same number in both
    // places.
    const struct { bool stream; std::regex says; } cases[] = {
        {false, std::regex("/dev/zero: the kernel is larger than the kernel load area \\(33550336 bytes\\)")},
        {true, std::regex("/dev/zero: the stream is more than ([0-9]+) bytes, the largest the image can carry is "
                          "\\1 bytes")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream ? "stream" : "kernel");
        scratch_dir dir;
        std::vector<std::string> args = {mkimage};
        if (c.stream)
            args.push_back("--stream");
        args.insert(args.end(), {"/dev/zero", "-o", dir / "boot.img"});
        const program_result r = run_program(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(std::regex_search(r.err, c.says)) << r.err;
        // A refusal must leave nothing behind, neither a boot image nor a partly written temporary
        // file.
        EXPECT_TRUE(dir.entries().empty());
    }
}

TEST(Mkimage, UsageErrors) {
    // None of the files named here is created, so the complaint has to come from the command line
    // alone. In the fourth case --stream must not swallow -o as its value, and --bogus=1 is
    // reported without its value.
    const struct { std::vector<std::string> args; const char* says; } cases[] = {
        {{mkimage}, "no input: name the kernel"},
        {{mkimage, "kernel.bin"}, "no output: give -o FILE"},
        {{mkimage, "-o", "boot.img"}, "no input"},
        {{mkimage, "--stream", "-o", "boot.img"}, "no input: name the stream"},
        {{mkimage, "kernel.bin", "-o"}, "option '-o' needs a value"},
        {{mkimage, "kernel.bin", "--output"}, "option '--output' needs a value"},
        {{mkimage, "--bogus", "kernel.bin", "-o", "boot.img"}, "unknown option '--bogus'"},
        {{mkimage, "--bogus=1", "kernel.bin", "-o", "boot.img"}, "unknown option '--bogus'"},
        {{mkimage, "-x", "kernel.bin", "-o", "boot.img"}, "unknown option '-x'"},
        {{mkimage, "--stream=yes", "kernel.lzma", "-o", "boot.img"}, "option '--stream' takes no value"},
        {{mkimage, "a.bin", "b.bin", "-o", "boot.img"}, "two inputs, 'a.bin' and 'b.bin'"},
        {{mkimage, "a.bin", "-o", "x.img", "-o", "y.img"}, "two outputs, 'x.img' and 'y.img'"},
        {{mkimage, "a.bin", "-o", ""}, "the output file name is empty"},
        {{mkimage, "", "-o", "boot.img"}, "the input file name is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const program_result r = run_program(c.args);
        EXPECT_EQ(r.status, 2);
        // What is wrong first, in the tool's words, then the usage line.
        EXPECT_EQ(r.err.rfind(std::string("norvane-mkimage: ") + c.says, 0), 0u) << r.err;
        // The usage line starts behind the first newline. If there is none, npos + 1 wraps to 0
        // and the comparison meets the error text and fails. 22 is the length of the expected
        // start; the rest of the line is free.
        const size_t usage = r.err.find('\n') + 1;
        EXPECT_EQ(r.err.compare(usage, 22, "usage: norvane-mkimage"), 0) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(Mkimage, HelpDescribesEveryOptionOnStdout) {
    const program_result r = run_program({mkimage, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // rfind with position 0 can match only at the start, so this tests for a prefix. Help goes to
    // stdout with status 0, while a usage error prints its usage line on stderr with status 2.
    EXPECT_EQ(r.out.rfind("usage: norvane-mkimage", 0), 0u) << r.out;
    for (const char* line : {"-o, --output=FILE  the boot image to write (required, no default)",
                             "--stream       INPUT is a ready-made LZMA-alone stream, carried as it is "
                             "(default: compress INPUT)",
                             "--help         print this help and exit", "--             end of the options",
                             "Exit status: 0 the boot image was written; 1 refused", "2 usage error"})
        EXPECT_NE(r.out.find(line), std::string::npos) << "missing: " << line << "\n" << r.out;
}

// --opt=value, --opt value, options after the input, and -- before an input
// that begins with '-' all give the same image as the plain command line.
TEST(Mkimage, FollowsTheUsualCommandLineConventions) {
    scratch_dir dir;
    spill(dir / "kernel.bin", small_kernel());
    spill(dir / "-kernel.bin", small_kernel());
    spill(dir / "kernel.lzma", packed(small_kernel()));
    // The two reference images. They are asserted because every case below is compared with one of
    // them.
    ASSERT_EQ(run_program({mkimage, dir / "kernel.bin", "-o", dir / "plain.img"}).status, 0);
    ASSERT_EQ(run_program({mkimage, "--stream", dir / "kernel.lzma", "-o", dir / "stream.img"}).status, 0);
    // --out stands for --output, as an unambiguous beginning of a long option does with
    // getopt_long. Each case writes a file of its own, so an image left by an earlier case cannot
    // pass for its result.
    const struct { std::vector<std::string> args; const char* out; const char* same_as; } cases[] = {
        {{mkimage, "--output=" + (dir / "a.img"), dir / "kernel.bin"}, "a.img", "plain.img"},
        {{mkimage, "--output", dir / "b.img", dir / "kernel.bin"}, "b.img", "plain.img"},
        {{mkimage, "-o" + (dir / "c.img"), dir / "kernel.bin"}, "c.img", "plain.img"},
        {{mkimage, "--out=" + (dir / "d.img"), dir / "kernel.bin"}, "d.img", "plain.img"},
        {{mkimage, dir / "kernel.lzma", "--stream", "-o", dir / "e.img"}, "e.img", "stream.img"},
        {{mkimage, "-o", "f.img", "--", "-kernel.bin"}, "f.img", "plain.img"},
    };
    // The input that begins with '-' is named relative to the directory.
    const std::filesystem::path cwd = std::filesystem::current_path();
    // The child inherits this directory, so the bare names -kernel.bin and f.img resolve inside
    // it. A full path would start with a slash and would not test the -- separator.
    std::filesystem::current_path(dir.path);
    // Only EXPECT checks in this loop: a failed ASSERT would return at once and skip restoring the
    // working directory.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        const program_result r = run_program(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(dir / c.out), slurp(dir / c.same_as));
    }
    // Has to come before dir is destroyed, or later tests would run in a directory that no longer
    // exists.
    std::filesystem::current_path(cwd);
}

// Warned, not refused: a kernel may start with such bytes by chance.
TEST(Mkimage, WarnsAboutAKernelThatLooksAlreadyCompressed) {
    const struct { const char* name; std::vector<uint8_t> head; } cases[] = {
        {"a gzip file", {0x1f, 0x8b, 0x08, 0x00}},
        {"an xz file", {0xfd, '7', 'z', 'X', 'Z', 0x00}},
        {"a zstd file", {0x28, 0xb5, 0x2f, 0xfd}},
        {"an LZMA-alone stream", packed(small_kernel())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::vector<uint8_t> kernel = small_kernel();
        // Overwrites the start and keeps the kernel's length. The head must not be longer than the
        // kernel; the last case lays a whole packed stream over it.
        std::copy(c.head.begin(), c.head.end(), kernel.begin());
        spill(dir / "kernel.bin", kernel);
        const program_result r = run_program({mkimage, dir / "kernel.bin", "-o", dir / "boot.img"});
        EXPECT_EQ(r.status, 0) << r.err;
        // The warning must be the first thing on stderr and name both the input file and the
        // format it resembles.
        EXPECT_EQ(r.err.rfind("norvane-mkimage: warning: " + (dir / "kernel.bin") +
                                  ": looks already compressed (it starts like " + c.name + ")",
                              0),
                  0u)
            << r.err;
        EXPECT_TRUE(std::filesystem::exists(dir / "boot.img"));
    }
}

} // namespace
