// The tool's mapped BMP inputs: remapped straight from the file's pages, with the same
// bytes as a read; a file cut short under its mapping fails the run as a read error
// and leaves no output; a file written in place (it may be the input) is copied first.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "io/mapped_input.hpp"
#include "pipeline/pipeline.hpp"
#include "signals.hpp"
#include "support/test_bmp.hpp"

namespace quindra::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(MappedInput, SameBytesAsAReadAndACutFileIsAReadError) {
  cli::map_inputs();
  ASSERT_TRUE(mapped_input_enabled());
  const fs::path dir = fs::temp_directory_path() / ("quindra-mapped-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path in = dir / "in.bmp";
  const std::vector<std::uint8_t> file = make_image(613, 517, 24, 5).bytes();
  std::vector<std::uint8_t> want;
  ASSERT_TRUE(fisheye_in_memory(file.data(), file.size(), want).ok());

  struct Case {
    const char* name;
    bool cut;      // the input cut to 100 bytes once it has been mapped
    bool linked;   // the output a second link to the input: written in place
  };
  for (const Case c : {Case{"fresh output", false, false}, Case{"cut input", true, false},
                       Case{"in place", false, true}, Case{"cut, in place", true, true}}) {
    SCOPED_TRACE(c.name);
#if QUINDRA_UNDER_EMULATOR
    // qemu's user mode does not give a file mapping's lost page back as the kernel does:
    // the fault of a cut file is the kernel's to test.
    if (c.cut) continue;
#endif
    write_all(in, file);
    const fs::path out = dir / "out.bmp";
    fs::remove(out);
    if (c.linked) fs::create_hard_link(in, out);
    Error err;
    std::unique_ptr<ByteSource> source = open_input_file(in.string(), err);
    ASSERT_TRUE(source);
    err = fisheye(std::move(source), [&](Error& e) {
      if (c.cut) fs::resize_file(in, 100);
      return open_output_file(out.string(), e);
    });
    if (c.cut && !c.linked) {
      EXPECT_EQ(err.status, Status::read_failed) << describe(err);
      EXPECT_EQ(err.sys, EIO);
      EXPECT_FALSE(fs::exists(out));
    } else if (c.cut) {
      // Copied out of the view before the file is written: the lost page is a fault
      // there, and nothing was written yet.
      EXPECT_EQ(err.status, Status::read_failed) << describe(err);
      EXPECT_EQ(fs::file_size(out), 100u);
    } else {
      ASSERT_TRUE(err.ok()) << describe(err);
      EXPECT_EQ(read_all(out), want);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quindra::test
