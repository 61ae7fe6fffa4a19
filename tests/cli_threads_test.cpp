// The tool's threads helping with one image's rows, as separate processes: the bytes of
// every output are the same with 1, 2 and 7 threads, for one file and for the last files
// of a batch, through the BMP pipeline and through decoded PNG pictures.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_run.hpp"
#include "support/test_bmp.hpp"
#ifdef QUINDRA_CLI_TEST_CODECS
#include "cli_images.hpp"
#endif

namespace quindra::test {
namespace {

namespace fs = std::filesystem;

const char* const kThreads[] = {"1", "2", "7"};

class CliThreads : public ::testing::Test {
 protected:
  fs::path dir = fs::path(temp_dir());

  ToolRun run(const std::vector<std::string>& args) { return run_tool(args, dir); }

  // Runs `input` to `output_name` with each thread count and returns the outputs, after
  // checking that more than one thread took part where more were asked for.
  std::vector<std::vector<std::uint8_t>> outputs(const std::string& input,
                                                 const std::string& output_name) {
    std::vector<std::vector<std::uint8_t>> all;
    for (const char* j : kThreads) {
      const std::string out = std::string(j) + "-" + output_name;
      const ToolRun r = run({"-v", "-j", j, input, out});
      EXPECT_EQ(r.code, 0) << r.err;
      const std::string plan = r.err.substr(0, r.err.find('\n') + 1);
      if (std::string(j) == "1") {
        EXPECT_EQ(plan, "quindra-fisheye: 1 file, 1 thread\n");
      } else {
        EXPECT_EQ(plan, "quindra-fisheye: 1 file, " + std::string(j) +
                            " threads sharing its rows\n") << input << " to " << output_name;
      }
      all.push_back(read_file(dir / out));
    }
    return all;
  }
};

// Odd widths (every row padding) and heights, large enough for six helpers.
TEST_F(CliThreads, BmpBytesDoNotDependOnTheThreads) {
  for (const auto& [w, h, bits] : {std::tuple{1601, 1203, 24}, std::tuple{1603, -1201, 24},
                                   std::tuple{1301, 1103, 32}}) {
    const std::vector<std::uint8_t> in = make_image(w, h, static_cast<std::uint16_t>(bits), 7).bytes();
    write_file(dir / "in.bmp", in);
    const std::vector<std::uint8_t> expected = processed(in);
    for (const auto& out : outputs("in.bmp", "out.bmp")) {
      EXPECT_TRUE(out == expected) << w << "x" << h << "x" << bits;
    }
  }
}

// The last files of a batch get the spare workers: as many files as workers and fewer.
TEST_F(CliThreads, BatchTailBytesDoNotDependOnTheWorkers) {
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    names.push_back("b" + std::to_string(i) + ".bmp");
    write_file(dir / names.back(),
               make_image(1401 + 2 * i, 1103 + i, 24, static_cast<std::uint32_t>(i)).bytes());
  }
  for (const char* j : kThreads) {
    const std::string out = std::string("out-") + j;
    fs::create_directory(dir / out);
    std::vector<std::string> args = {"-q", "-j", j, "-o", out};
    args.insert(args.end(), names.begin(), names.end());
    const ToolRun r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    for (const auto& name : names) {
      EXPECT_TRUE(read_file(dir / out / name) == processed(read_file(dir / name)))
          << name << " -j " << j;
    }
  }
}

#ifdef QUINDRA_CLI_TEST_CODECS
// PNG to PNG remaps the decoded picture in row ranges; PNG to BMP goes through the
// pipeline from a BMP in memory; BMP to PNG through the block remap.
TEST_F(CliThreads, PngBytesDoNotDependOnTheThreads) {
  write_file(dir / "rgba.png", encode_png(pattern(1001, 701, 4, 8, 3)));
  write_file(dir / "rgb16.png", encode_png(pattern(703, 509, 3, 16, 5)));
  write_file(dir / "in.bmp", make_image(1201, 907, 24, 9).bytes());
  for (const auto& [input, output] :
       {std::pair{"rgba.png", "out.png"}, std::pair{"rgb16.png", "out.png"},
        std::pair{"rgba.png", "out.bmp"}, std::pair{"in.bmp", "out.png"}}) {
    const auto all = outputs(input, output);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_FALSE(all[0].empty());
    EXPECT_TRUE(all[1] == all[0]) << input << " to " << output << " with 2 threads";
    EXPECT_TRUE(all[2] == all[0]) << input << " to " << output << " with 7 threads";
  }
}
#endif

}  // namespace
}  // namespace quindra::test
