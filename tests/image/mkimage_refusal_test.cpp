// What norvane-mkimage refuses, run as users run it: each refusal exits with
// status 1, says why in the tool's words and leaves every file as it was,
// with no output and no temporary file. And where the output goes when it
// is a symbolic link or an existing file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/memory_map.hpp"
#include "fixtures.hpp"
#include "run_program.hpp"

namespace {

const std::string mkimage = NORVANE_MKIMAGE;

// ---- Fixtures: the files a case starts from -------------------------------

void kernel(const scratch_dir& d) { spill(d / "kernel.bin", small_kernel()); }

void nothing(const scratch_dir&) {}

// An image from an earlier build, which a refusal must leave as it is.
void old_image(const scratch_dir& d) { spill(d / "boot.img", std::vector<uint8_t>{'o', 'l', 'd'}); }

void stream(const scratch_dir& d, const std::vector<uint8_t>& s) { spill(d / "kernel.lzma", s); }

// The carried stream of the small kernel with some bytes overwritten.
std::vector<uint8_t> patched(size_t at, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> s = packed(small_kernel());
    std::copy(bytes.begin(), bytes.end(), s.begin() + static_cast<ptrdiff_t>(at));
    return s;
}

std::vector<uint8_t> first_bytes(size_t n) {
    std::vector<uint8_t> s = packed(small_kernel());
    s.resize(n);
    return s;
}

// A file of `size` bytes that holds `head` and then zeros, without the disk space.
void sparse(const std::string& path, uint64_t size, const std::vector<uint8_t>& head) {
    spill(path, head);
    std::filesystem::resize_file(path, size);
}

void check(int result, const char* what) {
    if (result != 0)
        throw std::runtime_error(what);
}

void fifo_at(const std::string& path) { check(mkfifo(path.c_str(), 0644), "mkfifo"); }

void socket_at(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("socket");
    path.copy(addr.sun_path, path.size());
    check(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), "bind");
    close(fd);
}

// ---- The refusals ---------------------------------------------------------

enum class runner {
    test_user,     // the user the tests run as
    unprivileged,  // nobody when the tests run as root, so that permissions hold
    root_only,     // only root may make the fixture (a device node)
    other_user,    // nobody, against files that root owns: only when the tests run as root
};

struct refusal {
    const char* name;
    void (*make)(const scratch_dir&);  // besides kernel.bin, which every case has
    std::vector<std::string> args;  // after the command; "@name" is the file in the case's directory
    const char* says;
    runner as = runner::test_user;
};

const refusal refusals[] = {
    // The input.
    {"missing input", nothing, {"@absent.bin", "-o", "@boot.img"}, "No such file or directory"},
    {"empty kernel", [](const scratch_dir& d) { spill(d / "kernel.bin", std::vector<uint8_t>{}); },
     {"@kernel.bin", "-o", "@boot.img"}, "the kernel is empty"},
    {"kernel one byte too large", [](const scratch_dir& d) { sparse(d / "kernel.bin", 33550337, {}); },
     {"@kernel.bin", "-o", "@boot.img"}, "larger than the kernel load area"},
    {"ELF kernel",
     [](const scratch_dir& d) {
         spill(d / "vmlinux", std::vector<uint8_t>{0x7f, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
         old_image(d);
     },
     {"@vmlinux", "-o", "@boot.img"}, "is an ELF file (such as vmlinux), not a raw kernel image: give the raw "
                                      "memory image instead, e.g. `llvm-objcopy -O binary vmlinux vmlinux.bin`"},
    {"uImage kernel",
     [](const scratch_dir& d) {
         std::vector<uint8_t> u(200, 0);
         u[0] = 0x27, u[1] = 0x05, u[2] = 0x19, u[3] = 0x56, u[31] = 1;
         spill(d / "uImage", u);
         old_image(d);
     },
     {"@uImage", "-o", "@boot.img"}, "is a U-Boot uImage, not a raw kernel image: strip its 64-byte header, e.g. "
                                     "`dd if=uImage of=kernel.bin bs=64 skip=1`; the payload may itself be "
                                     "compressed (this header records: gzip)"},
    // Fits the load area, but its stream does not fit below the link address
    // once the loader's code stands before it.
    {"kernel whose compressed stream is too large",
     [](const scratch_dir& d) { spill(d / "kernel.bin", noise(33000000)); },
     {"@kernel.bin", "-o", "@boot.img"}, "the compressed kernel is 33"},

    // The output.
    {"output in a missing directory", nothing, {"@kernel.bin", "-o", "@no/such/dir/boot.img"}, "No such file"},
    {"output is a directory", nothing, {"@kernel.bin", "-o", "@."}, "is a directory"},
    {"output is a FIFO",
     [](const scratch_dir& d) { fifo_at(d / "boot.img"); },
     {"@kernel.bin", "-o", "@boot.img"}, "is a FIFO, not a regular file"},
    {"output is a symbolic link to a FIFO",
     [](const scratch_dir& d) {
         fifo_at(d / "pipe");
         check(symlink("pipe", (d / "boot.img").c_str()), "symlink");
     },
     {"@kernel.bin", "-o", "@boot.img"}, "is a FIFO, not a regular file"},
    {"output is a socket",
     [](const scratch_dir& d) { socket_at(d / "boot.img"); },
     {"@kernel.bin", "-o", "@boot.img"}, "is a socket, not a regular file"},
    // Like /dev/null, made here: the real one is never offered to the tool.
    {"output is a device node",
     [](const scratch_dir& d) { check(mknod((d / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), "mknod"); },
     {"@kernel.bin", "-o", "@null"}, "is a character device, not a regular file", runner::root_only},
    {"output is the input", nothing, {"@kernel.bin", "-o", "@kernel.bin"}, "is the input file"},
    {"output is the input, named another way", nothing, {"@kernel.bin", "-o", "@./kernel.bin"}, "is the input file"},
    {"output is a symbolic link to the input",
     [](const scratch_dir& d) { check(symlink("kernel.bin", (d / "boot.img").c_str()), "symlink"); },
     {"@kernel.bin", "-o", "@boot.img"}, "is the input file"},
    {"output is a hard link to the input",
     [](const scratch_dir& d) { check(link((d / "kernel.bin").c_str(), (d / "boot.img").c_str()), "link"); },
     {"@kernel.bin", "-o", "@boot.img"}, "is the input file"},
    // The temporary name is made before the input is read: the ELF kernel
    // would be refused too, later.
    {"output whose temporary name is too long",
     [](const scratch_dir& d) {
         spill(d / "vmlinux", std::vector<uint8_t>{0x7f, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
     },
     {"@vmlinux", "-o", "@" + std::string(250, 'b')},
     "cannot create the boot image's temporary file bbbbbbbbbb", runner::test_user},
    {"another user's output in a sticky directory",
     [](const scratch_dir& d) {
         std::filesystem::create_directory(d / "shared");
         chmod((d / "shared").c_str(), 01777);
         spill(d / "shared/boot.img", std::vector<uint8_t>{'o', 'l', 'd'});
         chmod((d / "shared/boot.img").c_str(), 0666);
         chmod(d.path.c_str(), 0755);
     },
     {"@kernel.bin", "-o", "@shared/boot.img"},
     "belongs to another user and its directory @shared is sticky (as /tmp is), so only its owner may replace it",
     runner::other_user},
    {"writable output in a directory that is not",
     [](const scratch_dir& d) {
         std::filesystem::create_directory(d / "ro");
         spill(d / "ro/boot.img", std::vector<uint8_t>{'o', 'l', 'd'});
         chmod((d / "ro/boot.img").c_str(), 0666);
         chmod((d / "ro").c_str(), 0555);
         chmod(d.path.c_str(), 0755);
     },
     {"@kernel.bin", "-o", "@ro/boot.img"}, "cannot create the boot image's temporary file in the directory @ro: "
                                            "Permission denied", runner::unprivileged},

    // A ready-made stream.
    {"empty stream", [](const scratch_dir& d) { stream(d, {}); }, {"--stream", "@kernel.lzma", "-o", "@boot.img"},
     "only 0 bytes"},
    {"stream shorter than its header", [](const scratch_dir& d) { stream(d, first_bytes(12)); },
     {"--stream", "@kernel.lzma", "-o", "@boot.img"}, "shorter than the 13-byte"},
    {"properties byte 225",
     [](const scratch_dir& d) {
         stream(d, patched(0, {225}));
         old_image(d);
     },
     {"--stream", "@kernel.lzma", "-o", "@boot.img"},
     "properties byte 0xe1 is not a valid LZMA lc/lp/pb combination"},
    {"properties byte 255", [](const scratch_dir& d) { stream(d, patched(0, {255})); },
     {"--stream", "@kernel.lzma", "-o", "@boot.img"}, "properties byte 0xff is not a valid"},
    {"all-ones declared size, as xz and Python write it",
     [](const scratch_dir& d) {
         stream(d, end_marker_stream(small_kernel()));
         old_image(d);
     },
     {"--stream", "@kernel.lzma", "-o", "@boot.img"},
     "declares an unknown size (all ones): the loader needs the kernel's exact size in the header"},
    {"declared size one past the load area",
     [](const scratch_dir& d) { stream(d, patched(5, {0x01, 0xf0, 0xff, 0x01})); },
     {"--stream", "@kernel.lzma", "-o", "@boot.img"},
     "declares a kernel of 33550337 bytes, more than the kernel load area holds (33550336 bytes)"},
    // The loader would read only the low half, 20000, and boot.
    {"declared size with an upper half",
     [](const scratch_dir& d) { stream(d, patched(5, {0x20, 0x4e, 0, 0, 1, 0, 0, 0})); },
     {"--stream", "@kernel.lzma", "-o", "@boot.img"}, "declares a kernel of 4294987296 bytes"},
    {"declared size 0", [](const scratch_dir& d) { stream(d, patched(5, {0, 0, 0, 0, 0, 0, 0, 0})); },
     {"--stream", "@kernel.lzma", "-o", "@boot.img"}, "declares an empty kernel (size 0)"},
    {"four bytes of range-coded data", [](const scratch_dir& d) { stream(d, first_bytes(17)); },
     {"--stream", "@kernel.lzma", "-o", "@boot.img"}, "it holds 4 bytes of LZMA data"},
    {"stream cut short",
     [](const scratch_dir& d) {
         stream(d, first_bytes(packed(small_kernel()).size() / 2));
         old_image(d);
     },
     {"--stream", "@kernel.lzma", "-o", "@boot.img"}, "the stream does not unpack"},
    {"end marker before the declared size",
     [](const scratch_dir& d) {
         std::vector<uint8_t> s = end_marker_stream(small_kernel());
         set_declared_size(s, 20100);
         stream(d, s);
     },
     {"--stream", "@kernel.lzma", "-o", "@boot.img"}, "the stream ends (an end marker) after 20000 of the 20100 bytes"},
    // At the declared size, the code is 0 with a byte left over, as if a
    // byte had been added behind a whole stream.
    {"stream declaring fewer bytes than its data codes",
     [](const scratch_dir& d) {
         std::vector<uint8_t> s = packed(slurp(REPORT_KERNEL_BIN));
         set_declared_size(s, slurp(REPORT_KERNEL_BIN).size() - 100);
         stream(d, s);
     },
     {"--stream", "@kernel.lzma", "-o", "@boot.img"},
     "bytes, but its data goes on past them (xz -d calls it corrupt): the loader would stop after"},
    {"stream too large to relocate past",
     [](const scratch_dir& d) { sparse(d / "kernel.lzma", 0x1f7f000, {0x6d, 0, 0, 0x20, 0, 100}); },
     {"--stream", "@kernel.lzma", "-o", "@boot.img"}, "the stream is 33026048 bytes, the largest the image can carry is"},
    {"raw kernel given as a stream", [](const scratch_dir& d) { stream(d, small_kernel()); },
     {"--stream", "@kernel.lzma", "-o", "@boot.img"},
     "does not look like an LZMA-alone stream (its header bytes 5 to 12 would declare a kernel of "
     "6074588709732297251 bytes): if it is the raw kernel, give it without --stream and it is compressed for you"},
    // Nop words (zeros) at its start make header bytes 5 to 12 a size of 0.
    {"raw kernel starting with nop words given as a stream",
     [](const scratch_dir& d) {
         std::vector<uint8_t> k = small_kernel();
         std::fill(k.begin(), k.begin() + 16, 0);
         stream(d, k);
     },
     {"--stream", "@kernel.lzma", "-o", "@boot.img"},
     "does not look like an LZMA-alone stream (its header would declare an empty kernel, and a dictionary of 0 "
     "bytes, which no LZMA-alone writer records): if it is the raw kernel, give it without --stream"},
    {"bzip2 file given as a stream",
     [](const scratch_dir& d) {
         std::vector<uint8_t> s = {'B', 'Z', 'h', '9', 0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 0x0e, 0x5f, 0x9a, 0x1c};
         s.resize(200, 0x55);
         stream(d, s);
     },
     {"--stream", "@kernel.lzma", "-o", "@boot.img"},
     "does not look like an LZMA-alone stream (its header bytes 5 to 12"},
    // The image's limit applies before the kernel load area's.
    {"stream larger than the kernel load area",
     [](const scratch_dir& d) { sparse(d / "kernel.lzma", 33550337, {0x6d, 0, 0, 0x20, 0, 100}); },
     {"--stream", "@kernel.lzma", "-o", "@boot.img"}, "the stream is 33550337 bytes, the largest the image can carry is"},
    {"xz file given as a stream",
     [](const scratch_dir& d) { stream(d, {0xfd, '7', 'z', 'X', 'Z', 0x00, 0, 4, 0xe6, 0xd6, 0xb4, 0x46, 2, 0, 33}); },
     {"--stream", "@kernel.lzma", "-o", "@boot.img"}, "is an xz file, not an LZMA-alone stream"},
};

// Every "@" stands for the case's directory.
std::string in_dir(const scratch_dir& d, const std::string& text) {
    std::string out;
    for (char ch : text)
        out += ch == '@' ? d.path + "/" : std::string(1, ch);
    return out;
}

// Lets the scratch directory go again after a case that took permissions away.
void restore_permissions(const std::string& dir) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_directory() && !e.is_symlink())
            chmod(e.path().c_str(), 0755);
}

TEST(MkimageRefuses, EachWithItsReasonLeavingEveryFileAsItWas) {
    const bool root = geteuid() == 0;
    for (const refusal& c : refusals) {
        SCOPED_TRACE(c.name);
        if ((c.as == runner::root_only || c.as == runner::other_user) && !root)
            continue;  // only root can make a device node or a file of another user
        scratch_dir dir;
        kernel(dir);
        c.make(dir);
        std::string command = mkimage;
        const bool as_nobody = (c.as == runner::unprivileged || c.as == runner::other_user) && root;
        if (as_nobody) {
            // nobody may have no way into the build directory (a checkout in
            // a private directory), so it runs a copy from the case's own;
            // the refusal comes before the command needs anything else there.
            command = dir / "norvane-mkimage";
            std::filesystem::copy_file(mkimage, command);
            chmod(command.c_str(), 0755);
        }
        const std::vector<std::string> before = snapshot(dir.path);
        std::vector<std::string> args = {command};
        for (const std::string& word : c.args)
            args.push_back(in_dir(dir, word));
        const program_result r = run_program(args, as_nobody);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.rfind("norvane-mkimage: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(in_dir(dir, c.says)), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(snapshot(dir.path), before);
        restore_permissions(dir.path);
    }
}

// The rename at the end could not replace such a file: it is refused at
// once, not after the compression.
TEST(MkimageRefuses, AnOutputThatNoRenameMayReplace) {
    const struct { const char* name; int flag; const char* says; } cases[] = {
        {"immutable", FS_IMMUTABLE_FL, "is immutable (chattr +i), so it cannot be replaced"},
        {"append-only", FS_APPEND_FL, "is append-only (chattr +a), so it cannot be replaced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        kernel(dir);
        old_image(dir);
        const int fd = open((dir / "boot.img").c_str(), O_RDONLY);
        int flags = c.flag;
        if (fd < 0 || ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
            if (fd >= 0)
                close(fd);
            GTEST_SKIP() << "cannot set inode flags here (root on a file system that keeps them)";
        }
        const std::vector<std::string> before = snapshot(dir.path);
        const program_result r = run_program({mkimage, dir / "kernel.bin", "-o", dir / "boot.img"});
        EXPECT_EQ(snapshot(dir.path), before);
        flags = 0;
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
        close(fd);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("norvane-mkimage: " + (dir / "boot.img") + ": " + c.says), std::string::npos) << r.err;
    }
}

// ---- Where an accepted output goes ----------------------------------------

std::set<std::string> names_below(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        names.insert(e.path().lexically_relative(dir).string());
    return names;
}

mode_t umask_now() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

struct output_case {
    const char* name;
    void (*make)(const scratch_dir&);
    const char* image_at;  // the file that must hold the image afterwards
    mode_t mode;           // its permission bits; 0 for what a new file gets
};

const output_case output_cases[] = {
    {"a new file", [](const scratch_dir&) {}, "boot.img", 0},
    {"an existing image, mode 0600",
     [](const scratch_dir& d) {
         old_image(d);
         chmod((d / "boot.img").c_str(), 0600);
     },
     "boot.img", 0600},
    {"a symbolic link to an existing image",
     [](const scratch_dir& d) {
         std::filesystem::create_directory(d / "images");
         spill(d / "images/boot.img", std::vector<uint8_t>{'o', 'l', 'd'});
         chmod((d / "images/boot.img").c_str(), 0604);
         check(symlink("images/boot.img", (d / "boot.img").c_str()), "symlink");
     },
     "images/boot.img", 0604},
    {"a chain of symbolic links",
     [](const scratch_dir& d) {
         std::filesystem::create_directory(d / "images");
         spill(d / "images/boot.img", std::vector<uint8_t>{'o', 'l', 'd'});
         check(symlink("boot.img", (d / "images/latest.img").c_str()), "symlink");
         check(symlink("images/latest.img", (d / "boot.img").c_str()), "symlink");
     },
     "images/boot.img", 0},
    // As a compiler writing through the link would, the target is created.
    {"a symbolic link to a file not there yet",
     [](const scratch_dir& d) {
         std::filesystem::create_directory(d / "images");
         check(symlink("images/new.img", (d / "boot.img").c_str()), "symlink");
     },
     "images/new.img", 0},
};

TEST(MkimageOutput, ReplacesOnlyTheRegularFileALinkLeadsTo) {
    scratch_dir ref;
    kernel(ref);
    ASSERT_EQ(run_program({mkimage, ref / "kernel.bin", "-o", ref / "boot.img"}).status, 0);
    const std::vector<uint8_t> image = slurp(ref / "boot.img");
    for (const output_case& c : output_cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        kernel(dir);
        c.make(dir);
        const bool link = std::filesystem::is_symlink(dir / "boot.img");
        const std::string link_target = link ? std::filesystem::read_symlink(dir / "boot.img").string() : "";
        std::set<std::string> names = names_below(dir.path);
        const program_result r = run_program({mkimage, dir / "kernel.bin", "-o", dir / "boot.img"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(dir / c.image_at), image);
        struct stat st;
        ASSERT_EQ(stat((dir / c.image_at).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode ? c.mode : 0666 & ~umask_now());
        // The link itself stays as it was, and no temporary file is left.
        EXPECT_EQ(std::filesystem::is_symlink(dir / "boot.img"), link);
        if (link) {
            EXPECT_EQ(std::filesystem::read_symlink(dir / "boot.img").string(), link_target);
        }
        names.insert({"boot.img", c.image_at});
        EXPECT_EQ(names_below(dir.path), names);
    }
}

} // namespace
