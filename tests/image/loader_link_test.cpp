// The loader link on its own: its private temporary directory goes away
// whatever happens, and the linker's complaints reach the caller.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "boot/memory_map.hpp"
#include "image/builtin_loader.hpp"
#include "image/loader_link.hpp"
#include "fixtures.hpp"
#include "run_program.hpp"

namespace {

// The failure tests copy this and replace a single member, so the complaint they expect can come
// only from that member.
const link_tools real_tools = {NORVANE_LLD, builtin_loader_script(), builtin_loader_object()};

// Points TMPDIR at a scratch directory for the duration of a test.
struct private_tmpdir {
    scratch_dir dir;
    std::string saved;
    // Tells an unset TMPDIR from one set to an empty string, so that each is restored as it was.
    bool had;
    private_tmpdir() {
        // The text is copied into saved because the setenv below may invalidate the pointer getenv
        // returned.
        const char* old = getenv("TMPDIR");
        had = old != nullptr;
        if (had)
            saved = old;
        setenv("TMPDIR", dir.path.c_str(), 1);
    }
    // The variable is restored before dir is destroyed, as members go after the destructor's body.
    ~private_tmpdir() {
        if (had)
            setenv("TMPDIR", saved.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
};

TEST(LoaderLink, LinksTheStreamBehindTheCodeAndCleansUp) {
    private_tmpdir tmp;
    // A 13-byte header that declares 7 bytes, then three bytes of data. The link only has to place
    // these 16 bytes, so they need not decode.
    const std::vector<uint8_t> stream = {0x6d, 0, 0, 0x20, 0, 7, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
    linked_loader linked;
    std::string why;
    ASSERT_TRUE(link_loader(real_tools, stream, linked, why)) << why << linked.linker_output;
    // The layout is computed afresh from the image's size, so the checks below fail if the linker
    // script and memory_map stop agreeing.
    const memory_map::layout map = memory_map::layout_for(linked.image.size());
    EXPECT_EQ(linked.carried_stream_end, map.image_end);
    EXPECT_EQ(linked.carried_stream_end - linked.carried_stream_start, stream.size());
    EXPECT_EQ(linked.loader_globals, map.loader_globals);
    EXPECT_EQ(linked.decoder_workspace, map.stack_top);
    // The stream must be the very last bytes of the image, with no padding behind it.
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), linked.image.end() - static_cast<ptrdiff_t>(stream.size())));
    EXPECT_TRUE(tmp.dir.entries().empty());
}

TEST(LoaderLink, ReportsTheLinkersComplaintAndCleansUp) {
    private_tmpdir tmp;
    link_tools broken = real_tools;
    // Plain text in place of the object makes the linker itself start and then fail, unlike the
    // next test, where it never runs.
    const std::vector<uint8_t> not_an_object = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'o', 'b', 'j', 'e', 'c', 't'};
    broken.loader_object = not_an_object;
    linked_loader linked;
    std::string why;
    EXPECT_FALSE(link_loader(broken, {}, linked, why));
    EXPECT_NE(why.find("exit status"), std::string::npos) << why;
    EXPECT_NE(linked.linker_output.find("loader.o"), std::string::npos) << linked.linker_output;
    EXPECT_TRUE(tmp.dir.entries().empty());
}

// Told by the reason the system gives, with nothing of the child's own.
TEST(LoaderLink, ReportsALinkerThatCannotRun) {
    // Kept apart from TMPDIR, which must be empty after each case.
    scratch_dir bin;
    spill(bin / "not-executable", std::vector<uint8_t>{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'});
    // Without any execute bit the system refuses to run the file even for root.
    chmod((bin / "not-executable").c_str(), 0644);
    spill(bin / "no-program", std::vector<uint8_t>{0, 1, 2, 3});
    // Executable, but in no format the system knows. A fallback to the shell, as execvp makes,
    // would hide the expected error.
    chmod((bin / "no-program").c_str(), 0755);
    const struct { const char* name; const char* says; } cases[] = {
        {"missing", "No such file or directory"},
        {"not-executable", "Permission denied"},
        {"no-program", "Exec format error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        private_tmpdir tmp;
        link_tools broken = real_tools;
        broken.lld = bin / c.name;
        linked_loader linked;
        std::string why;
        EXPECT_FALSE(link_loader(broken, {}, linked, why));
        EXPECT_EQ(why, "cannot run " + broken.lld + ": " + c.says);
        EXPECT_EQ(linked.linker_output, "");
        EXPECT_TRUE(tmp.dir.entries().empty());
    }
}

} // namespace
