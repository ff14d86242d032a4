// norvane-mkimage: assembles a boot image from a kernel (or a ready-made
// carried stream), the loader object and the link layout.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "boot/memory_map.hpp"
#include "image/boot_image.hpp"
#include "image/file_io.hpp"
#include "image/loader_link.hpp"
#include "image/lzma_pack.hpp"
#include "image/stream_header.hpp"

namespace {

constexpr const char* tool = "norvane-mkimage";

struct options {
    bool stream = false;
    std::string input;
    std::string output;
};

int usage() {
    fprintf(stderr, "usage: %s [--stream] INPUT -o OUTPUT\n", tool);
    return 2;
}

int refuse(const std::string& what, const std::string& why) {
    fprintf(stderr, "%s: %s: %s\n", tool, what.c_str(), why.c_str());
    return 1;
}

bool parse_args(int argc, char** argv, options& opt) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--stream" && !opt.stream)
            opt.stream = true;
        else if (a == "-o" && i + 1 < argc && opt.output.empty())
            opt.output = argv[++i];
        else if (!a.empty() && a[0] != '-' && opt.input.empty())
            opt.input = a;
        else
            return false;
    }
    return !opt.input.empty() && !opt.output.empty();
}

// Checked before the long compression, so that the usual mistakes fail at once.
bool output_writable(const std::string& output, std::string& why) {
    struct stat st;
    if (stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        why = "is a directory";
        return false;
    }
    std::string dir = std::filesystem::path(output).parent_path().string();
    if (dir.empty())
        dir = ".";
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        why = strerror(errno);
        return false;
    }
    return true;
}

// Percent of the kernel consumed, on one line that rewrites itself.
struct progress_line {
    int shown = -1;
    void operator()(uint64_t consumed, uint64_t total) {
        const int percent = total ? static_cast<int>(consumed * 100 / total) : 100;
        if (percent == shown)
            return;
        shown = percent;
        fprintf(stderr, "\r%s: compressing the kernel: %3d%%", tool, percent);
        fflush(stderr);
    }
};

void print_summary(const std::string& output, const stream_header& header, size_t stream_size, bool from_stream,
                   const linked_loader& linked) {
    const memory_map::layout map = memory_map::layout_for(linked.image.size());
    const uint32_t code_size = linked.carried_stream_start - memory_map::link_addr;
    printf("%s: %s\n", tool, output.c_str());
    printf("  kernel:            %llu bytes%s\n", static_cast<unsigned long long>(header.declared_size),
           from_stream ? " (as the stream declares)" : "");
    if (header.declared_size)
        printf("  carried stream:    %zu bytes, %.1f%% of the kernel\n", stream_size,
               100.0 * static_cast<double>(stream_size) / static_cast<double>(header.declared_size));
    else
        printf("  carried stream:    %zu bytes\n", stream_size);
    printf("  code and strings:  %u bytes (the stream starts at offset 0x%x)\n", code_size, code_size);
    printf("  memory map:\n");
    printf("    0x%08x-0x%08x  kernel load area\n", memory_map::kernel_load_addr, memory_map::link_addr);
    printf("    0x%08x-0x%08llx  raw loader image (image end)\n", memory_map::link_addr,
           static_cast<unsigned long long>(map.image_end));
    printf("    0x%08llx-0x%08llx  reserved region\n", static_cast<unsigned long long>(map.reserved_start),
           static_cast<unsigned long long>(map.relocation_end));
    printf("    0x%08llx-0x%08llx  loader globals\n", static_cast<unsigned long long>(map.loader_globals),
           static_cast<unsigned long long>(map.loader_globals_end));
    printf("    0x%08llx-0x%08llx  loader stack, initial sp 0x%08llx\n",
           static_cast<unsigned long long>(map.loader_globals_end), static_cast<unsigned long long>(map.stack_top),
           static_cast<unsigned long long>(map.initial_sp));
    if (header.properties_valid)
        printf("    0x%08llx-0x%08llx  decoder workspace (lc %u, lp %u)\n",
               static_cast<unsigned long long>(map.decoder_workspace),
               static_cast<unsigned long long>(map.decoder_workspace +
                                               memory_map::workspace_bytes(header.lc, header.lp)),
               header.lc, header.lp);
    else
        printf("    0x%08llx-            decoder workspace (never used: bad properties byte)\n",
               static_cast<unsigned long long>(map.decoder_workspace));
}

} // namespace

int main(int argc, char** argv) {
    options opt;
    if (!parse_args(argc, argv, opt))
        return usage();

    std::string why;
    if (!output_writable(opt.output, why))
        return refuse(opt.output, why);

    std::vector<uint8_t> input;
    if (!read_file(opt.input, input, why, memory_map::kernel_area_size))
        return refuse(opt.input, why);

    // The read stops one byte past the limit, so that an input of any size,
    // a device without end included, is refused here, before compressing. A
    // stream that large could not fit below the link address either.
    if (input.size() > memory_map::kernel_area_size)
        return refuse(opt.input, std::string(opt.stream ? "the stream" : "the kernel") +
                                     " is larger than the kernel load area (" +
                                     std::to_string(memory_map::kernel_area_size) + " bytes)");
    // With nothing unpacked, the loader would start whatever the firmware
    // left at the load address: its own first copy, which boots again.
    if (!opt.stream && input.empty())
        return refuse(opt.input, "the kernel is empty");

    std::vector<uint8_t> stream;
    if (opt.stream) {
        stream = std::move(input);
    } else {
        const bool show_progress = isatty(STDERR_FILENO);
        pack_progress progress;
        if (show_progress)
            progress = progress_line{};
        const bool packed = lzma_pack(input, carried_lc, carried_lp, carried_pb, stream, why, progress);
        if (show_progress)
            fprintf(stderr, "\n");
        if (!packed)
            return refuse("compressing " + opt.input, why);
    }

    stream_header header;
    if (!read_stream_header(stream, header, why))
        return refuse(opt.input, why);
    if (opt.stream) {
        for (const std::string& fault : stream_header_faults(header))
            fprintf(stderr, "%s: warning: %s: %s, which the loader will refuse at boot\n", tool, opt.input.c_str(),
                    fault.c_str());
        if (static_cast<uint32_t>(header.declared_size) == 0)
            fprintf(stderr,
                    "%s: warning: %s: declares an empty kernel: the loader will start whatever lies at the "
                    "load address\n",
                    tool, opt.input.c_str());
    }

    const link_tools tools = {NORVANE_LLD, NORVANE_LOADER_SCRIPT, NORVANE_LOADER_OBJECT};
    // A link without the stream tells the size of the code and strings, and
    // so where the stream and everything above it will go.
    linked_loader probe;
    if (!link_loader(tools, {}, probe, why)) {
        fputs(probe.linker_output.c_str(), stderr);
        return refuse("linking the loader", why);
    }
    const uint64_t image_size = probe.image.size() + stream.size();
    const memory_map::layout map = memory_map::layout_for(image_size);
    if (!memory_map::relocation_disjoint(map))
        return refuse(opt.input, "the boot image would be " + std::to_string(image_size) +
                                     " bytes: the loader's copy of itself to the link address would overlap "
                                     "its own source");
    // A refused properties byte stops the loader before it touches the workspace.
    if (header.properties_valid ? !memory_map::inside_kseg0(map, header.lc, header.lp)
                                : map.stack_top > memory_map::kseg0_end)
        return refuse(opt.input, "the loader's stack and decoder workspace would run past the end of kseg0");

    linked_loader linked;
    const bool link_ok = link_loader(tools, stream, linked, why);
    fputs(linked.linker_output.c_str(), stderr);
    if (!link_ok)
        return refuse("linking the loader", why);

    const std::vector<uint8_t> boot_image = wrap_boot_image(linked.image);
    if (!replace_file(opt.output, boot_image, why))
        return refuse(opt.output, why);
    print_summary(opt.output, header, stream.size(), opt.stream, linked);
    return 0;
}
