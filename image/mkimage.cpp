// norvane-mkimage: assembles a boot image from a kernel (or a ready-made
// carried stream), the loader object and the link layout, which it carries
// inside itself, and ld.lld. It writes an image only once it knows that the
// image boots: every check comes before the output is touched, and the
// carried stream is unpacked with the loader's own decoder first. Whatever
// ends it, a signal included, it leaves no temporary file behind.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "boot/memory_map.hpp"
#include "image/boot_image.hpp"
#include "image/builtin_loader.hpp"
#include "image/cleanup_on_signal.hpp"
#include "image/file_io.hpp"
#include "image/input_format.hpp"
#include "image/loader_link.hpp"
#include "image/lzma_pack.hpp"
#include "image/mkimage_args.hpp"
#include "image/output_target.hpp"
#include "image/stream_check.hpp"
#include "image/stream_header.hpp"
#include "image/standard_streams.hpp"
#include "lzma/lzma_format.hpp"

namespace {

constexpr const char* tool = "norvane-mkimage";

// Exit statuses: 0 the image was written, 1 refused, 2 usage error.
constexpr int exit_refused = 1;
constexpr int exit_usage = 2;

int refuse(const std::string& what, const std::string& why) {
    fprintf(stderr, "%s: %s: %s\n", tool, what.c_str(), why.c_str());
    return exit_refused;
}

void warn(const std::string& what, const std::string& why) {
    fprintf(stderr, "%s: warning: %s: %s\n", tool, what.c_str(), why.c_str());
}

// What a raw kernel must not be, and what to give instead; empty when the
// input may be taken for a raw kernel (perhaps with a warning).
std::string kernel_refusal(std::span<const uint8_t> input, input_format format) {
    if (format == input_format::elf)
        return "is an ELF file (such as vmlinux), not a raw kernel image: give the raw memory image instead, "
               "e.g. `llvm-objcopy -O binary vmlinux vmlinux.bin`";
    if (format != input_format::uimage)
        return {};
    std::string why = "is a U-Boot uImage, not a raw kernel image: strip its 64-byte header, e.g. "
                      "`dd if=uImage of=kernel.bin bs=64 skip=1`; the payload may itself be compressed";
    if (const char* comp = uimage_payload_compression(input))
        why += std::string(" (this header records: ") + comp + ")";
    return why;
}

std::string already_compressed(input_format format) {
    std::string why = std::string("looks already compressed (it starts like ") + input_format_name(format) +
                      "): the loader unpacks only the stream it carries and would start the compressed bytes; "
                      "give the uncompressed kernel";
    if (format == input_format::lzma_alone)
        why += ", or carry a ready-made stream with --stream";
    return why;
}

// With --stream, files that plainly are not LZMA-alone: a known other
// format, a header whose size field no LZMA-alone writer records, or one
// that declares size 0 (as zeros at a raw kernel's start, nop words, do)
// with a dictionary size that no writer records either.
std::string stream_refusal(std::span<const uint8_t> input, input_format format) {
    if (format == input_format::lzma_alone)
        return {};
    if (format != input_format::other)
        return std::string("is ") + input_format_name(format) +
               ", not an LZMA-alone stream: give the raw kernel without --stream and it is compressed for you";
    if (input.size() < lzma_format::header_size)
        return {};
    stream_header header;
    std::string why;
    read_stream_header(input, header, why);
    std::string seen;
    if (!plausible_lzma_alone_size(header.declared_size))
        seen = "its header bytes 5 to 12 would declare a kernel of " + std::to_string(header.declared_size) + " bytes";
    else if (header.declared_size == 0 && !lzma_alone_dictionary(header.dict_size))
        seen = "its header would declare an empty kernel, and a dictionary of " + std::to_string(header.dict_size) +
               " bytes, which no LZMA-alone writer records";
    else
        return {};
    return "does not look like an LZMA-alone stream (" + seen +
           "): if it is the raw kernel, give it without --stream and it is compressed for you; a file in "
           "another format (bzip2, lz4, ...) must be unpacked to the raw kernel first";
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

bool compress(const std::vector<uint8_t>& kernel, std::vector<uint8_t>& stream, std::string& why) {
    const bool show_progress = isatty(STDERR_FILENO);
    pack_progress progress;
    if (show_progress)
        progress = progress_line{};
    const bool packed = lzma_pack(kernel, carried_lc, carried_lp, carried_pb, stream, why, progress);
    if (show_progress)
        fprintf(stderr, "\n");
    return packed;
}

void print_summary(const std::string& output, const stream_header& header, size_t stream_size, bool from_stream,
                   const linked_loader& linked) {
    const memory_map::layout map = memory_map::layout_for(linked.image.size());
    const uint32_t code_size = linked.carried_stream_start - memory_map::link_addr;
    printf("%s: %s\n", tool, output.c_str());
    printf("  kernel:            %llu bytes%s\n", static_cast<unsigned long long>(header.declared_size),
           from_stream ? " (as the stream declares)" : "");
    printf("  carried stream:    %zu bytes, %.1f%% of the kernel\n", stream_size,
           100.0 * static_cast<double>(stream_size) / static_cast<double>(header.declared_size));
    if (from_stream)
        printf("  checked:           unpacks to all %llu bytes with the loader's own decoder\n",
               static_cast<unsigned long long>(header.declared_size));
    else
        printf("  checked:           unpacks to the kernel with the loader's own decoder\n");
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
    printf("    0x%08llx-0x%08llx  decoder workspace (lc %u, lp %u)\n",
           static_cast<unsigned long long>(map.decoder_workspace),
           static_cast<unsigned long long>(map.decoder_workspace + memory_map::workspace_bytes(header.lc, header.lp)),
           header.lc, header.lp);
}

// What a stream may be: its size limit and how that limit is told.
struct stream_limit {
    uint64_t largest;
    std::string said;  // ", the largest the image can carry is N bytes (...)"
};

// The input as the user gave it. The read stops one byte past the limit, so
// that an input of any size, a device without end included, is refused
// before any long work; too_large tells it.
bool read_input(const std::string& name, size_t limit, std::vector<uint8_t>& input, bool& too_large) {
    std::string why;
    const read_status status = read_whole_file(name, limit, input, why);
    too_large = status == read_status::too_large;
    if (status == read_status::cannot_open || status == read_status::cannot_read) {
        refuse(name, why);
        return false;
    }
    return true;
}

// The stream the user carries in, as it is: it must be one that the loader
// unpacks whole.
bool carried_stream(const std::string& name, const struct stat& st, const stream_limit& limit,
                    std::vector<uint8_t>& stream, stream_header& header) {
    bool too_large;
    if (!read_input(name, limit.largest, stream, too_large))
        return false;
    if (too_large) {
        // A regular file's size is known without reading it all.
        const std::string size = S_ISREG(st.st_mode) ? std::to_string(st.st_size)
                                                     : "more than " + std::to_string(limit.largest);
        refuse(name, "the stream is " + size + " bytes" + limit.said);
        return false;
    }
    const input_format format = recognise_input(stream);
    std::string why;
    if (const std::string refusal = stream_refusal(stream, format); !refusal.empty()) {
        refuse(name, refusal);
        return false;
    }
    if (!read_stream_header(stream, header, why)) {
        refuse(name, why);
        return false;
    }
    const std::vector<std::string> faults = stream_header_faults(header);
    for (const std::string& fault : faults)
        refuse(name, fault);
    if (!faults.empty())
        return false;
    if (!stream_unpacks_whole(stream, header, why)) {
        refuse(name, why);
        return false;
    }
    return true;
}

// The stream made here from a raw kernel, and checked against it.
bool compressed_kernel(const std::string& name, const stream_limit& limit, std::vector<uint8_t>& stream,
                       stream_header& header) {
    std::vector<uint8_t> kernel;
    bool too_large;
    if (!read_input(name, memory_map::kernel_area_size, kernel, too_large))
        return false;
    if (too_large) {
        refuse(name, "the kernel is larger than the kernel load area (" +
                         std::to_string(memory_map::kernel_area_size) + " bytes)");
        return false;
    }
    // With nothing unpacked, the loader would start whatever the firmware
    // left at the load address: its own first copy, which boots again.
    if (kernel.empty()) {
        refuse(name, "the kernel is empty");
        return false;
    }
    const input_format format = recognise_input(kernel);
    if (const std::string refusal = kernel_refusal(kernel, format); !refusal.empty()) {
        refuse(name, refusal);
        return false;
    }
    if (format != input_format::other)
        warn(name, already_compressed(format));
    std::string why;
    if (!compress(kernel, stream, why)) {
        refuse("compressing " + name, why);
        return false;
    }
    if (stream.size() > limit.largest) {
        refuse(name, "the compressed kernel is " + std::to_string(stream.size()) + " bytes" + limit.said);
        return false;
    }
    if (!read_stream_header(stream, header, why) || !stream_unpacks_to(stream, header, kernel, why)) {
        refuse("checking the compressed " + name, why);
        return false;
    }
    return true;
}

// What was printed on stdout is the command's result: if it cannot be
// written, the command fails, as coreutils' commands do. The note says what
// was done all the same.
int stdout_status(bool stdout_closed, const std::string& note) {
    const bool failed = stdout_closed || fflush(stdout) != 0 || ferror(stdout);
    const int err = stdout_closed ? EBADF : errno;
    if (!failed)
        return 0;
    fprintf(stderr, "%s: write error on stdout: %s%s\n", tool, strerror(err), note.c_str());
    return exit_refused;
}

} // namespace

int main(int argc, char** argv) {
    const bool stdout_closed = hold_closed_standard_streams();
    mkimage_options opt;
    switch (parse_mkimage_args(argc, argv, opt)) {
    case mkimage_args::help_shown: return stdout_status(stdout_closed, "");
    case mkimage_args::usage_error: return exit_usage;
    case mkimage_args::run: break;
    }
    install_cleanup_on_signal();

    // Everything that can be told without reading the input comes first.
    struct stat input_st;
    if (stat(opt.input.c_str(), &input_st) != 0)
        return refuse(opt.input, strerror(errno));
    output_target target;
    std::string why;
    if (!resolve_output(opt.output, target, why))
        return refuse(opt.output, why);
    if (is_same_file(target, input_st.st_dev, input_st.st_ino))
        return refuse(opt.output, "is the input file " + opt.input +
                                      " itself: the boot image would replace the kernel; name another output");
    link_tools tools = {{}, builtin_loader_script(), builtin_loader_object()};
    if (!find_linker(NORVANE_LLD, tools.lld, why))
        return refuse("linking the loader", why);
    pending_output output;
    if (!begin_output(target, output, why))
        return refuse(opt.output, why);

    // A link without the stream tells the size of the code and strings, and
    // so the largest stream whose image the loader can still move past itself.
    linked_loader probe;
    if (!link_loader(tools, {}, probe, why)) {
        fputs(probe.linker_output.c_str(), stderr);
        return refuse("linking the loader", why);
    }
    const uint64_t largest_stream = memory_map::max_image_size - probe.image.size();
    const stream_limit limit = {largest_stream, ", the largest the image can carry is " +
                                                    std::to_string(largest_stream) +
                                                    " bytes (the loader's copy of itself to the link address "
                                                    "must not overlap its source)"};

    std::vector<uint8_t> stream;
    stream_header header;
    if (opt.stream ? !carried_stream(opt.input, input_st, limit, stream, header)
                   : !compressed_kernel(opt.input, limit, stream, header))
        return exit_refused;

    const memory_map::layout map = memory_map::layout_for(probe.image.size() + stream.size());
    if (!memory_map::inside_kseg0(map, header.lc, header.lp))
        return refuse(opt.input, "the loader's stack and decoder workspace would run past the end of kseg0");

    linked_loader linked;
    const bool link_ok = link_loader(tools, stream, linked, why);
    fputs(linked.linker_output.c_str(), stderr);
    if (!link_ok)
        return refuse("linking the loader", why);

    if (!commit_output(output, wrap_boot_image(linked.image), why))
        return refuse(opt.output, why);
    print_summary(opt.output, header, stream.size(), opt.stream, linked);
    return stdout_status(stdout_closed, " (the boot image " + opt.output + " is written and complete)");
}
