// README's console samples are what the board prints for the bundled test
// kernel, byte for byte but for the summary's two counts, which README gives
// as approximate: they must be within 1% of the board's. A change to the
// loader's messages, the test kernel's report, the image layout or the
// board's summary that leaves README behind fails here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/image/run_program.hpp"

namespace {

using lines = std::vector<std::string>;

// The fenced blocks of README.md, each as its lines.
std::vector<lines> fenced_blocks() {
    std::ifstream in(NORVANE_README);
    EXPECT_TRUE(in) << NORVANE_README;
    std::vector<lines> blocks;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) {
            if (!inside) {
                blocks.emplace_back();
            }
            inside = !inside;
        } else if (inside) {
            blocks.back().push_back(line);
        }
    }
    EXPECT_FALSE(inside) << "README.md ends inside a fenced block";
    return blocks;
}

bool has_line_starting(const lines& block, const std::string& start) {
    for (const std::string& l : block) {
        if (l.rfind(start, 0) == 0) {
            return true;
        }
    }
    return false;
}

// The console as the loader and the test kernel send it: every line ends in
// "\n\r", line feed then carriage return.
std::string console_bytes(const lines& block, size_t count) {
    std::string bytes;
    for (size_t i = 0; i < count; ++i) {
        bytes += block[i] + "\n\r";
    }
    return bytes;
}

// The summary line with its counts (instructions, cache operations) taken
// out and replaced by a mark, so that the rest can be compared exactly.
struct summary {
    std::string shape;
    std::vector<double> counts;
};

summary split_summary(const std::string& line) {
    static const std::regex count(R"((\d+) (instructions|cache operations))");
    summary s;
    std::string::const_iterator from = line.begin();
    for (std::sregex_iterator m(line.begin(), line.end(), count), end; m != end; ++m) {
        s.shape.append(from, (*m)[1].first);
        s.shape += "N " + (*m)[2].str();
        s.counts.push_back(std::strtod((*m)[1].str().c_str(), nullptr));
        from = (*m)[0].second;
    }
    s.shape.append(from, line.end());
    return s;
}

void expect_summary_close(const std::string& readme_line, const std::string& printed) {
    const summary readme = split_summary(readme_line);
    const summary board = split_summary(printed);
    EXPECT_EQ(readme.shape, board.shape);
    ASSERT_EQ(readme.counts.size(), board.counts.size());
    EXPECT_FALSE(board.counts.empty()) << printed;
    for (size_t i = 0; i < board.counts.size(); ++i) {
        EXPECT_NEAR(readme.counts[i], board.counts[i], board.counts[i] / 100)
            << "README's figure " << readme.counts[i] << " is more than 1% from the board's " << board.counts[i];
    }
}

class ReadmeSample : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new scratch_dir;
        image = *dir / "boot.img";
        const program_result r = run_program({NORVANE_MKIMAGE, REPORT_KERNEL_BIN, "-o", image});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static scratch_dir* dir;
    static std::string image;
};

scratch_dir* ReadmeSample::dir = nullptr;
std::string ReadmeSample::image;

// The introduction shows the loader's console alone; the `make run` sample
// adds the test kernel's line and, last, the board's summary on stderr.
TEST_F(ReadmeSample, IsWhatTheBoardPrintsForTheBundledKernel) {
    struct sample {
        const char* what;
        bool with_kernel;  // the block holds the test kernel's line; else the run stops at its entry
    };
    const sample samples[] = {
        {"the loader's console", false},
        {"the `make run` sample", true},
    };
    const std::vector<lines> blocks = fenced_blocks();
    for (const sample& s : samples) {
        SCOPED_TRACE(s.what);
        std::vector<const lines*> found;
        for (const lines& b : blocks) {
            if (has_line_starting(b, "Norvane kernel loader for") &&
                has_line_starting(b, "Test kernel entered:") == s.with_kernel) {
                found.push_back(&b);
            }
        }
        ASSERT_EQ(found.size(), 1u) << "README.md should hold exactly one such block";
        const lines& block = *found[0];

        std::vector<std::string> args = {NORVANE_BOARD};
        if (!s.with_kernel) {
            args.insert(args.end(), {"--stop", "kernel"});
        }
        args.push_back(image);
        const program_result r = run_program(args);
        EXPECT_EQ(r.status, 0) << r.err;
        if (s.with_kernel) {
            ASSERT_GE(block.size(), 2u);
            EXPECT_EQ(r.out, console_bytes(block, block.size() - 1));
            ASSERT_FALSE(r.err.empty());
            EXPECT_EQ(r.err.back(), '\n');
            expect_summary_close(block.back(), r.err.substr(0, r.err.size() - 1));
        } else {
            EXPECT_EQ(r.out, console_bytes(block, block.size()));
        }
    }
}

} // namespace
