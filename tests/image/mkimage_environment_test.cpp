// norvane-mkimage away from its build tree and in a hostile environment: a
// copy that works wherever it is put, the linker found on PATH or missing,
// temporary directories that are full or out of reach, a run ended by a
// signal, and a summary that cannot be written. In every failure the
// command says why in its own words and leaves every file as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "run_program.hpp"

namespace {

namespace fs = std::filesystem;

const std::string mkimage = NORVANE_MKIMAGE;
// Built with a linker path that does not exist.
const std::string mkimage_linker_elsewhere = NORVANE_MKIMAGE_LINKER_ELSEWHERE;
const std::string unshare = "/usr/bin/unshare";

void spill_text(const std::string& path, const std::string& text, mode_t mode = 0644) {
    spill(path, std::vector<uint8_t>(text.begin(), text.end()));
    chmod(path.c_str(), mode);
}

// The image the command builds from the small kernel, for comparison.
std::vector<uint8_t> reference_image() {
    scratch_dir dir;
    spill(dir / "kernel.bin", small_kernel());
    const program_result r = run_program({mkimage, dir / "kernel.bin", "-o", dir / "boot.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    return slurp(dir / "boot.img");
}

// ---- A copy of the command, the build tree out of reach -------------------

// The command run in a mount namespace of its own in which empty file
// systems cover the given directories: the build tree is gone for it alone.
std::vector<std::string> with_covered(const std::vector<std::string>& dirs, const std::vector<std::string>& args) {
    std::vector<std::string> all = {unshare, "-r", "-m", "/bin/sh", "-c",
                                    "while [ \"$1\" != -- ]; do mount -t tmpfs tmpfs \"$1\" || exit 125; shift; "
                                    "done; shift; exec \"$@\"",
                                    "sh"};
    all.insert(all.end(), dirs.begin(), dirs.end());
    all.push_back("--");
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

TEST(MkimageElsewhere, ACopyBuildsTheSameImageWithTheBuildTreeOutOfReach) {
    if (access(unshare.c_str(), X_OK) != 0 || run_program({unshare, "-r", "-m", "/bin/true"}).status != 0)
        GTEST_SKIP() << "no private mount namespace here (unshare -r -m)";
    const std::string source = NORVANE_SOURCE_DIR, binary = NORVANE_BINARY_DIR;
    std::vector<std::string> covered = {source};
    if (binary.rfind(source + "/", 0) != 0)
        covered.push_back(binary);

    // The cover works: the build's loader object is not there for the command.
    ASSERT_EQ(run_program(with_covered(covered, {"/usr/bin/test", "!", "-e", binary + "/loader/loader.o"})).status, 0);

    scratch_dir dir;
    fs::create_directory(dir / "bin");
    fs::copy_file(mkimage, dir / "bin/norvane-mkimage");
    chmod((dir / "bin/norvane-mkimage").c_str(), 0755);
    spill(dir / "kernel.bin", small_kernel());
    const program_result r =
        run_program(with_covered(covered, {dir / "bin/norvane-mkimage", dir / "kernel.bin", "-o", dir / "boot.img"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(dir / "boot.img"), reference_image());
}

// ---- The linker, where the build found it or on PATH ----------------------

// A stand-in that notes its name in the log and runs the real linker.
std::string logging_linker(const std::string& name, const std::string& log) {
    return "#!/bin/sh\necho " + name + " >> " + log + "\nexec " + NORVANE_LLD + " \"$@\"\n";
}

struct linker_case {
    const char* name;
    void (*make)(const scratch_dir&);  // fills bin/, the only directory on PATH
    const char* ran;                   // the stand-in the log must show; nullptr: the command must refuse
    const char* says = "";             // when it refuses: what PATH holds, between "is on PATH" and ";"
    bool relative = false;             // PATH names bin/ relative to the directory the command runs in
};

const std::string built_name = fs::path(NORVANE_LLD_ELSEWHERE).filename().string();

const linker_case linker_cases[] = {
    {"ld.lld on PATH",
     [](const scratch_dir& d) { spill_text(d / "bin/ld.lld", logging_linker("ld.lld", d / "log"), 0755); },
     "ld.lld"},
    {"the build's name on PATH comes first",
     [](const scratch_dir& d) {
         spill_text(d / "bin/ld.lld", logging_linker("ld.lld", d / "log"), 0755);
         spill_text(d / ("bin/" + built_name), logging_linker("built", d / "log"), 0755);
     },
     "built"},
    // The linker runs in its temporary directory: the path found must not
    // be relative to where the command was started.
    {"ld.lld in a directory that PATH names relatively",
     [](const scratch_dir& d) { spill_text(d / "bin/ld.lld", logging_linker("ld.lld", d / "log"), 0755); },
     "ld.lld", "", true},
    {"no linker anywhere", [](const scratch_dir&) {}, nullptr},
    // Passed over as the shell passes them over, and named.
    {"only what cannot be run",
     [](const scratch_dir& d) {
         spill_text(d / "bin/ld.lld", logging_linker("ld.lld", d / "log"), 0644);
         fs::create_directory(d / ("bin/" + built_name));
     },
     nullptr, " as a program that can be run (@bin/" "$BUILT is not a regular file; @bin/ld.lld is not executable)"},
};

TEST(MkimageElsewhere, FindsTheLinkerOnPathOrSaysThatThereIsNone) {
    const std::vector<uint8_t> reference = reference_image();
    for (const linker_case& c : linker_cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        fs::create_directory(dir / "bin");
        spill(dir / "kernel.bin", small_kernel());
        c.make(dir);
        const std::vector<std::string> before = snapshot(dir.path);
        program_options options;
        options.env = {"PATH=" + (c.relative ? std::string("bin") : dir / "bin")};
        // Run from the case's directory.
        const program_result r = run_program({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path,
                                              mkimage_linker_elsewhere, dir / "kernel.bin", "-o", dir / "boot.img"},
                                             options);
        if (c.ran) {
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(slurp(dir / "boot.img"), reference);
            // The link without the stream, then the one with it.
            const std::vector<uint8_t> log = slurp(dir / "log");
            EXPECT_EQ(std::string(log.begin(), log.end()), std::string(c.ran) + "\n" + c.ran + "\n");
        } else {
            EXPECT_EQ(r.status, 1);
            std::string held = c.says;
            for (size_t at; (at = held.find("@")) != std::string::npos;)
                held.replace(at, 1, dir.path + "/");
            if (const size_t at = held.find("$BUILT"); at != std::string::npos)
                held.replace(at, 6, built_name);
            EXPECT_EQ(r.err, "norvane-mkimage: linking the loader: cannot find the linker ld.lld: it is not at " +
                                 std::string(NORVANE_LLD_ELSEWHERE) + ", where the build found it, and neither " +
                                 built_name + " nor ld.lld is on PATH" + held +
                                 "; install it (on Debian: apt-get install lld) or put it on PATH\n");
            EXPECT_EQ(snapshot(dir.path), before);
        }
    }
}

// ---- Temporary directories that will not take the files -------------------

// A small tmpfs mounted for one case (root only), gone with this. size may
// carry more options: "10m,nr_inodes=3".
struct small_fs {
    std::string path;
    bool mounted = false;
    small_fs(const std::string& at, const std::string& size) : path(at) {
        fs::create_directories(path);
        mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~small_fs() {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
};
using mounts = std::vector<std::unique_ptr<small_fs>>;

// Writes zeros into a file there until the file system is full.
void fill(const std::string& dir) {
    const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::vector<char> zeros(65536, 0);
    while (fd >= 0 && write(fd, zeros.data(), zeros.size()) > 0) {
    }
    if (fd >= 0)
        close(fd);
}

struct temp_case {
    const char* name;
    bool needs_root;                       // it mounts a small file system
    bool (*make)(const scratch_dir&, mounts&);  // false: cannot be set up here
    std::vector<std::string> args;         // "@name" is the file in the case's directory
    const char* tmpdir;
    const char* says;                      // the whole of stderr
    bool unprivileged = false;
};

bool nothing(const scratch_dir&, mounts&) { return true; }

bool tmpfs_at(const std::string& path, const char* size, mounts& m) {
    m.push_back(std::make_unique<small_fs>(path, size));
    return m.back()->mounted;
}

// Room for the link's inputs (the stream, the loader object, the layout),
// not for its output too, which is about as large again.
std::vector<uint8_t> stream_of_300k() {
    static const std::vector<uint8_t> stream = packed(noise(300000));
    return stream;
}

const temp_case temp_cases[] = {
    {"TMPDIR does not exist", false, nothing, {"@kernel.bin", "-o", "@boot.img"}, "@missing",
     "norvane-mkimage: linking the loader: cannot create the linker's temporary directory in @missing: No such "
     "file or directory (set TMPDIR to a directory you may write in)\n"},
    {"TMPDIR may not be written in", false,
     [](const scratch_dir& d, mounts&) {
         fs::create_directory(d / "ro");
         chmod((d / "ro").c_str(), 0555);
         chmod(d.path.c_str(), 0777);
         return true;
     },
     {"@kernel.bin", "-o", "@boot.img"}, "@ro",
     "norvane-mkimage: linking the loader: cannot create the linker's temporary directory in @ro: Permission "
     "denied (set TMPDIR to a directory you may write in)\n",
     true},
    {"TMPDIR full", true,
     [](const scratch_dir& d, mounts& m) {
         if (!tmpfs_at(d / "tmp", "64k", m))
             return false;
         fill(d / "tmp");
         return true;
     },
     {"@kernel.bin", "-o", "@boot.img"}, "@tmp",
     "norvane-mkimage: linking the loader: no space left in @tmp for the linker's temporary files (they need about "
     "@N bytes; 0 were free): free some space there, or point TMPDIR at a directory with room\n"},
    // ld.lld dies of SIGBUS when the file system under its mapped output is
    // full; nothing of its crash report reaches the user.
    {"TMPDIR with room for the link's inputs only", true,
     [](const scratch_dir& d, mounts& m) {
         spill(d / "kernel.lzma", stream_of_300k());
         return tmpfs_at(d / "tmp", "512k", m);
     },
     {"--stream", "@kernel.lzma", "-o", "@boot.img"}, "@tmp",
     "norvane-mkimage: linking the loader: no space left in @tmp for the linker's temporary files (they need about "
     "@N bytes; 524288 were free): free some space there, or point TMPDIR at a directory with room\n"},
    // Space enough, but no inode for more than the directory and one input.
    {"TMPDIR out of inodes", true,
     [](const scratch_dir& d, mounts& m) { return tmpfs_at(d / "tmp", "10m,nr_inodes=3", m); },
     {"@kernel.bin", "-o", "@boot.img"}, "@tmp",
     "norvane-mkimage: linking the loader: no room for more files in @tmp for the linker's temporary files: its "
     "file system has no free inodes left (they need 5, their directory included; 2 were free): remove some files "
     "there, or point TMPDIR at a directory with room\n"},
    {"TMPDIR without a free inode", true,
     [](const scratch_dir& d, mounts& m) { return tmpfs_at(d / "tmp", "10m,nr_inodes=1", m); },
     {"@kernel.bin", "-o", "@boot.img"}, "@tmp",
     "norvane-mkimage: linking the loader: no room for more files in @tmp for the linker's temporary files: its "
     "file system has no free inodes left (they need 5, their directory included; 0 were free): remove some files "
     "there, or point TMPDIR at a directory with room\n"},
    // Room for the inputs' inodes, not the output's.
    {"TMPDIR with inodes for the link's inputs only", true,
     [](const scratch_dir& d, mounts& m) { return tmpfs_at(d / "tmp", "10m,nr_inodes=5", m); },
     {"@kernel.bin", "-o", "@boot.img"}, "@tmp",
     "norvane-mkimage: linking the loader: no room for more files in @tmp for the linker's temporary files: its "
     "file system has no free inodes left (they need 5, their directory included; 4 were free): remove some files "
     "there, or point TMPDIR at a directory with room\n"},
    {"output directory full", true,
     [](const scratch_dir& d, mounts& m) {
         if (!tmpfs_at(d / "out", "64k", m))
             return false;
         fill(d / "out");
         return true;
     },
     {"@kernel.bin", "-o", "@out/boot.img"}, nullptr,
     "norvane-mkimage: @out/boot.img: no space left in @out for the boot image\n"},
};

// What the case's directory holds, but the modification times of the
// directories, which a file made and removed again changes.
std::vector<std::string> contents(const std::string& dir) {
    std::vector<std::string> lines = snapshot(dir);
    for (std::string& line : lines) {
        const std::string name = line.substr(0, line.find(" mode "));
        if (fs::is_directory(dir + "/" + name))
            line = name + " (a directory)";
    }
    return lines;
}

// Every "@" stands for the case's directory; "@N" for any number.
std::string in_dir(const scratch_dir& d, const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '@' && i + 1 < text.size() && text[i + 1] == 'N') {
            out += "@N";
            ++i;
        } else {
            out += text[i] == '@' ? d.path + "/" : std::string(1, text[i]);
        }
    }
    return out;
}

bool matches(const std::string& pattern, const std::string& text) {
    const size_t at = pattern.find("@N");
    if (at == std::string::npos)
        return pattern == text;
    if (text.compare(0, at, pattern, 0, at) != 0)
        return false;
    size_t digits = at;
    while (digits < text.size() && isdigit(static_cast<unsigned char>(text[digits])))
        ++digits;
    return digits > at && text.substr(digits) == pattern.substr(at + 2);
}

TEST(MkimageTemporaryFiles, ADirectoryThatWillNotTakeThemIsToldAndLeftAsItWas) {
    const bool root = geteuid() == 0;
    std::string skipped;
    for (const temp_case& c : temp_cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        spill(dir / "kernel.bin", small_kernel());
        mounts m;
        // Only root mounts a small file system, and only where it may.
        if ((c.needs_root && !root) || !c.make(dir, m)) {
            skipped += std::string(skipped.empty() ? "" : "; ") + c.name;
            continue;
        }
        std::string command = mkimage;
        if (c.unprivileged && root) {
            // A copy that nobody can reach, wherever the checkout is.
            command = dir / "norvane-mkimage";
            fs::copy_file(mkimage, command);
            chmod(command.c_str(), 0755);
        }
        const std::vector<std::string> before = contents(dir.path);
        std::vector<std::string> args = {command};
        for (const std::string& word : c.args)
            args.push_back(in_dir(dir, word));
        program_options options;
        options.unprivileged = c.unprivileged;
        if (c.tmpdir)
            options.env = {"TMPDIR=" + in_dir(dir, c.tmpdir)};
        const program_result r = run_program(args, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(matches(in_dir(dir, c.says), r.err)) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(contents(dir.path), before);
        chmod((dir / "ro").c_str(), 0755);
    }
    if (!skipped.empty())
        GTEST_SKIP() << "cases that need to mount a tmpfs: " << skipped;
}

// ---- A run ended by a signal -----------------------------------------------

enum class moment { compressing, linking };

struct signal_case {
    int signo;
    moment when;
};

const signal_case signal_cases[] = {
    {SIGINT, moment::compressing},
    {SIGTERM, moment::compressing},
    {SIGHUP, moment::compressing},
    {SIGINT, moment::linking},
    {SIGTERM, moment::linking},
    {SIGHUP, moment::linking},
};

bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(MkimageInterrupted, RemovesItsTemporaryFilesLeavesTheOutputAndEndsByTheSignal) {
    // Large enough to take a while to compress.
    const std::vector<uint8_t> kernel = kernel_like(4 << 20);
    for (const signal_case& c : signal_cases) {
        SCOPED_TRACE(testing::Message() << strsignal(c.signo)
                                        << (c.when == moment::compressing ? ", compressing" : ", linking"));
        scratch_dir dir, tmp;
        spill(dir / "kernel.bin", kernel);
        spill(dir / "boot.img", std::vector<uint8_t>{'o', 'l', 'd'});
        program_options options;
        options.env = {"TMPDIR=" + tmp.path};
        std::string command = mkimage;
        if (c.when == moment::linking) {
            // The linker on PATH tells that it runs, then takes its time.
            fs::create_directory(dir / "bin");
            spill_text(dir / "bin/ld.lld", "#!/bin/sh\n: > " + (dir / "linking") + "\nexec /bin/sleep 60\n", 0755);
            options.env.push_back("PATH=" + (dir / "bin"));
            command = mkimage_linker_elsewhere;
        }
        const std::vector<std::string> before = snapshot(dir.path);
        running_program p = start_program({command, dir / "kernel.bin", "-o", dir / "boot.img"}, options);
        const bool ready = c.when == moment::linking ? wait_for([&] { return fs::exists(dir / "linking"); })
                                                     : wait_for([&] { return dir.entries().size() == 3; });
        if (c.when == moment::compressing)
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(p.pid, c.signo);
        const program_result r = finish_program(p);
        ASSERT_TRUE(ready) << r.err;
        EXPECT_EQ(r.signal, c.signo) << r.err;
        fs::remove(dir / "linking");
        EXPECT_EQ(snapshot(dir.path), before);
        EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
    }
}

// ---- A summary that cannot be written --------------------------------------

TEST(MkimageSummary, UnwritableStdoutFailsTheCommandButKeepsTheImage) {
    const std::vector<uint8_t> reference = reference_image();
    const struct { const char* name; const char* redirect; const char* says; } cases[] = {
        {"stdout on a full device", "exec \"$@\" > /dev/full", "No space left on device"},
        {"stdout closed", "exec \"$@\" >&-", "Bad file descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        spill(dir / "kernel.bin", small_kernel());
        const program_result r =
            run_program({"/bin/sh", "-c", c.redirect, "sh", mkimage, dir / "kernel.bin", "-o", dir / "boot.img"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("norvane-mkimage: write error on stdout: ") + c.says + " (the boot image " +
                             (dir / "boot.img") + " is written and complete)\n");
        EXPECT_EQ(slurp(dir / "boot.img"), reference);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"boot.img", "kernel.bin"}));
    }
}

} // namespace
