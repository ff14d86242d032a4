// norvane-mkimage's command line: its options, its help text and its usage
// errors, in the getopt_long conventions of the host commands.
#pragma once

#include <string>

struct mkimage_options {
    bool stream = false;  // the input is a ready-made carried stream
    std::string input;
    std::string output;
};

enum class mkimage_args { run, help_shown, usage_error };

// Prints the help on stdout, or what is wrong and the usage line on stderr.
mkimage_args parse_mkimage_args(int argc, char** argv, mkimage_options& opt);
