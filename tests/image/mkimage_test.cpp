// norvane-mkimage as users run it: the boot image it builds, what it refuses
// (leaving no file behind) and what it warns about in a ready-made stream.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "boot/memory_map.hpp"
#include "image/lzma_pack.hpp"
#include "run_program.hpp"

namespace {

const std::string mkimage = NORVANE_MKIMAGE;

std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spill(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

uint32_t le32(const std::vector<uint8_t>& f, size_t at) {
    return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<uint32_t>(f[at + 3]) << 24;
}

std::vector<uint8_t> small_kernel() {
    std::vector<uint8_t> k(20000);
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<uint8_t>(i * 7 + (i >> 5));
    return k;
}

std::vector<uint8_t> packed(const std::vector<uint8_t>& kernel) {
    std::vector<uint8_t> stream;
    std::string why;
    EXPECT_TRUE(lzma_pack(kernel, carried_lc, carried_lp, carried_pb, stream, why)) << why;
    return stream;
}

// The raw loader image inside a boot image: p_filesz bytes from p_offset.
std::vector<uint8_t> raw_image_of(const std::vector<uint8_t>& boot) {
    const uint32_t offset = le32(boot, 52 + 4), size = le32(boot, 52 + 16);
    return {boot.begin() + offset, boot.begin() + offset + size};
}

uint32_t stream_offset_from_summary(const std::string& summary) {
    std::smatch m;
    if (!std::regex_search(summary, m, std::regex("the stream starts at offset 0x([0-9a-f]+)")))
        return 0;
    return static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
}

std::string hex8(uint64_t v) {
    char buf[24];
    snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v));
    return buf;
}

// One boot image around a small kernel, shared by the tests that read it.
class BuiltImage : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new scratch_dir;
        kernel = small_kernel();
        spill(*dir / "kernel.bin", kernel);
        result = run_program({mkimage, *dir / "kernel.bin", "-o", *dir / "boot.img"});
        boot = slurp(*dir / "boot.img");
    }
    static void TearDownTestSuite() { delete dir; }
    void SetUp() override { ASSERT_EQ(result.status, 0) << result.err; }

    static scratch_dir* dir;
    static std::vector<uint8_t> kernel, boot;
    static program_result result;
};
scratch_dir* BuiltImage::dir;
std::vector<uint8_t> BuiltImage::kernel, BuiltImage::boot;
program_result BuiltImage::result;

TEST_F(BuiltImage, StreamLiesWhereTheSummarySaysAndEndsTheImage) {
    const std::vector<uint8_t> raw = raw_image_of(boot);
    const std::vector<uint8_t> stream = packed(kernel);
    const uint32_t offset = stream_offset_from_summary(result.out);
    ASSERT_GT(offset, 0u) << result.out;
    ASSERT_EQ(offset + stream.size(), raw.size());
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), raw.begin() + offset));
    // Nothing but what the loader needs: no leftover files, no chatter on stderr.
    EXPECT_EQ(dir->entries(), (std::vector<std::string>{"boot.img", "kernel.bin"}));
    EXPECT_EQ(result.err, "");
}

TEST_F(BuiltImage, SummaryGivesTheMemoryMapOfThisImage) {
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
    };
    for (const std::string& line : expected)
        EXPECT_NE(result.out.find(line), std::string::npos) << "missing: " << line << "\n" << result.out;
}

TEST_F(BuiltImage, ReadelfSeesOneSegmentFiveSectionsSixSymbols) {
    const program_result r = run_program({NORVANE_READELF, "-h", "-l", "-S", "-s", "-W", *dir / "boot.img"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string& o = r.out;
    const uint32_t size = static_cast<uint32_t>(raw_image_of(boot).size());
    auto count = [&](const std::string& pattern) {
        const std::regex re(pattern);
        return std::distance(std::sregex_iterator(o.begin(), o.end(), re), std::sregex_iterator());
    };
    EXPECT_EQ(count("\\n\\s+LOAD\\s"), 1);
    char load[128];
    snprintf(load, sizeof load, "LOAD +0x001000 0x80001000 0x80001000 0x%05x 0x%05x R E 0x1000", size, size);
    EXPECT_EQ(count(load), 1) << o;
    EXPECT_EQ(count("There are 5 section headers"), 1) << o;
    EXPECT_EQ(count("Entry point address: +0x80001000"), 1) << o;
    EXPECT_EQ(count("Symbol table '.symtab' contains 6 entries"), 1) << o;
    char end[64], bin_size[64];
    snprintf(end, sizeof end, "%08x +0 NOTYPE +GLOBAL DEFAULT +1 _binary_loader_bin_end", 0x80001000u + size);
    snprintf(bin_size, sizeof bin_size, "%08x +0 NOTYPE +GLOBAL DEFAULT +ABS _binary_loader_bin_size", size);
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
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), raw.end() - static_cast<ptrdiff_t>(stream.size())));
}

TEST(Mkimage, WarnsAboutStreamsTheLoaderWillRefuse) {
    const std::vector<uint8_t> good = packed(small_kernel());
    const struct { const char* name; size_t at; std::vector<uint8_t> bytes; const char* warning; } cases[] = {
        {"properties byte 225", 0, {225}, "properties byte 225"},
        {"properties byte 255", 0, {255}, "properties byte 255"},
        {"declared size one past the load area", 5, {0x01, 0xf0, 0xff, 0x01}, "declared kernel size 33550337"},
        {"all-ones declared size", 5, std::vector<uint8_t>(8, 0xff), "declared kernel size 4294967295"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::vector<uint8_t> stream = good;
        std::copy(c.bytes.begin(), c.bytes.end(), stream.begin() + static_cast<ptrdiff_t>(c.at));
        spill(dir / "damaged.lzma", stream);
        const program_result r = run_program({mkimage, "--stream", dir / "damaged.lzma", "-o", dir / "boot.img"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(std::string("norvane-mkimage: warning: ") + (dir / "damaged.lzma")), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("which the loader will refuse at boot"), std::string::npos) << r.err;
        EXPECT_TRUE(std::filesystem::exists(dir / "boot.img"));
    }
}

TEST(Mkimage, RefusesWithoutLeavingAnOutput) {
    const struct {
        const char* name;
        bool stream;
        const char* input;   // name in the scratch directory; made by `make`
        uint64_t size;       // sparse size of the input, its first bytes `head`
        std::vector<uint8_t> head;
        const char* output;  // name in the scratch directory
        const char* says;
    } cases[] = {
        {"kernel one byte too large", false, "kernel.bin", 33550337, {}, "boot.img", "larger than the kernel load area"},
        {"missing input", false, "absent.bin", 0, {}, "boot.img", "No such file or directory"},
        // Nothing to unpack: the loader would start its own first copy again.
        {"empty kernel", false, "kernel.bin", 0, {}, "boot.img", "the kernel is empty"},
        {"output in a missing directory", false, "kernel.bin", 100, {}, "no/such/dir/boot.img", "No such file"},
        {"output is a directory", false, "kernel.bin", 100, {}, ".", "is a directory"},
        {"stream shorter than its header", true, "short.lzma", 12, {0x6d}, "boot.img", "shorter than the 13-byte"},
        {"empty stream", true, "empty.lzma", 0, {}, "boot.img", "only 0 bytes"},
        // Fits on its own, but not once the loader's code stands before it.
        {"stream too large to relocate past", true, "big.lzma", 0x1f7f000, {0x6d}, "boot.img", "overlap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        if (std::string(c.input) != "absent.bin") {
            spill(dir / c.input, c.head);
            std::filesystem::resize_file(dir / c.input, c.size);
        }
        const auto before = dir.entries();
        std::vector<std::string> args = {mkimage};
        if (c.stream)
            args.push_back("--stream");
        args.insert(args.end(), {dir / c.input, "-o", dir / c.output});
        const program_result r = run_program(args);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.err.rfind("norvane-mkimage: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(dir.entries(), before);
    }
}

// An input without end is refused once it passes the kernel load area, not
// read until memory runs out.
TEST(Mkimage, RefusesAnEndlessInput) {
    for (bool stream : {false, true}) {
        scratch_dir dir;
        std::vector<std::string> args = {mkimage};
        if (stream)
            args.push_back("--stream");
        args.insert(args.end(), {"/dev/zero", "-o", dir / "boot.img"});
        const program_result r = run_program(args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("larger than the kernel load area"), std::string::npos) << r.err;
        EXPECT_TRUE(dir.entries().empty());
    }
}

TEST(Mkimage, UsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {mkimage},
        {mkimage, "kernel.bin"},
        {mkimage, "-o", "boot.img"},
        {mkimage, "kernel.bin", "-o"},
        {mkimage, "--bogus", "kernel.bin", "-o", "boot.img"},
        {mkimage, "a.bin", "b.bin", "-o", "boot.img"},
    };
    for (const auto& args : cases) {
        const program_result r = run_program(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("usage: norvane-mkimage", 0), 0u) << r.err;
    }
}

} // namespace
