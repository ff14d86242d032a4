/*
 * Turns the argument words into an input name, an output name and a stream flag, or into one
 * message that ends the run. getopt_long takes the options one by one, and the word it leaves over
 * is then checked as the input. The first mistake or help request returns at once, so help placed
 * after a bad option is not reached. The options struct is filled along the way and is complete
 * only when the result is run.
 */
#include "image/mkimage_args.hpp"

#include <getopt.h>
#include <stdio.h>

#include "boot/memory_map.hpp"

namespace {

constexpr const char* tool = "norvane-mkimage";
constexpr const char* usage_line = "usage: norvane-mkimage [--stream] INPUT -o OUTPUT\n";

// Values above any character, for the options that have no short form.
enum { opt_stream = 256, opt_help };

// With a null flag field getopt_long returns the last column, so --output arrives as 'o' and
// shares the case of -o. The zero row ends the table.
const option long_options[] = {
    {"output", required_argument, nullptr, 'o'},
    {"stream", no_argument, nullptr, opt_stream},
    {"help", no_argument, nullptr, opt_help},
    {nullptr, 0, nullptr, 0},
};

void print_help() {
    printf("%s", usage_line);
    printf("Builds a boot image for the Norvane kernel loader (MT7621): compresses INPUT, a raw kernel\n"
           "image that runs at 0x%08x and is entered at its first byte (at most %u bytes),\n"
           "links the loader with it and writes the ELF boot image to OUTPUT.\n\n",
           memory_map::kernel_load_addr, memory_map::kernel_area_size);
    printf("  -o, --output=FILE  the boot image to write (required, no default); a symbolic link is followed\n"
           "      --stream       INPUT is a ready-made LZMA-alone stream, carried as it is (default: compress INPUT)\n"
           "      --help         print this help and exit\n"
           "      --             end of the options: the next word is INPUT even if it begins with '-'\n\n"
           "Exit status: 0 the boot image was written; 1 refused, and no file was written or changed;\n"
           "2 usage error.\n");
}

// Returns the status as well as printing, so that a caller can report and leave in one statement.
mkimage_args usage_error(const std::string& what) {
    fprintf(stderr, "%s: %s\n%sTry '%s --help' for more information.\n", tool, what.c_str(), usage_line, tool);
    return mkimage_args::usage_error;
}

// The word as the user wrote it, without a value given with '='.
std::string option_word(const char* word) {
    // "--output=a=b" gives "--output"; without a '=', find returns npos and substr keeps the whole
    // word.
    const std::string w = word;
    return w.substr(0, w.find('='));
}

} // namespace

mkimage_args parse_mkimage_args(int argc, char** argv, mkimage_options& opt) {
    opterr = 0;  // the messages below say it in this tool's words
    // Scanning starts at argv[1], whatever an earlier getopt call left in this global.
    optind = 1;
    bool have_output = false;
    for (;;) {
        // The leading ':' makes a missing value come back as ':' instead of '?', which gives it a
        // message of its own.
        const int c = getopt_long(argc, argv, ":o:", long_options, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'o':
            // A repeated output is refused even when both names are equal.
            if (have_output)
                return usage_error("two outputs, '" + opt.output + "' and '" + optarg + "': give -o once");
            if (!*optarg)
                return usage_error("the output file name is empty");
            opt.output = optarg;
            have_output = true;
            break;
        case opt_stream:
            opt.stream = true;
            break;
        case opt_help:
            print_help();
            return mkimage_args::help_shown;
        case ':':
            // A value is missing only when the option ends the command line; optind has moved past
            // it by then, so the word before optind is the option.
            return usage_error("option '" + option_word(argv[optind - 1]) +
                               "' needs a value: the file to write the boot image to");
        default:
            // optopt is the unknown character, a long option's value when it
            // was given one it takes none, and 0 for an unknown long option.
            if (optopt == opt_stream || optopt == opt_help)
                return usage_error("option '" + option_word(argv[optind - 1]) + "' takes no value");
            // Inside a cluster such as -xy, optind has not yet moved past the word, so the
            // character is named instead of argv[optind - 1].
            if (optopt)
                return usage_error(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
            return usage_error("unknown option '" + option_word(argv[optind - 1]) + "'");
        }
    }
    // After the loop optind indexes the first word that is no option; equal to argc means there is
    // none.
    if (optind == argc)
        return usage_error(opt.stream ? "no input: name the stream to carry" : "no input: name the kernel to carry");
    opt.input = argv[optind];
    if (optind + 1 < argc)
        return usage_error("two inputs, '" + opt.input + "' and '" + argv[optind + 1] +
                           "': give one kernel (or one stream)");
    if (opt.input.empty())
        return usage_error("the input file name is empty");
    if (!have_output)
        return usage_error("no output: give -o FILE, the boot image to write");
    return mkimage_args::run;
}
