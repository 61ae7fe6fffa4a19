// A batch's checks before anything starts: outputs that are one file, however they are
// named, and outputs that are another file's input.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch.hpp"
#include "support/test_bmp.hpp"

namespace quindra::test {
namespace {

namespace fs = std::filesystem;
using Pair = std::optional<std::pair<std::size_t, std::size_t>>;

class BatchPlan : public ::testing::Test {
 protected:
  fs::path dir = fs::path(temp_dir());
  void SetUp() override {
    fs::create_directories(dir / "o");
    fs::create_directories(dir / "i");
    fs::create_directories(dir / "sub");
    write_file(dir / "o/file.bmp", {1, 2, 3});
    write_file(dir / "i/a.bmp", {4});
    write_file(dir / "i/b.bmp", {5});
  }
  std::string at(const std::string& name) const { return (dir / name).string(); }
};

TEST_F(BatchPlan, OutputsThatAreOneFileAreFoundThroughAnyLink) {
  fs::create_hard_link(dir / "o/file.bmp", dir / "o/hard.bmp");
  fs::create_symlink("file.bmp", dir / "o/soft.bmp");
  fs::create_symlink("x.bmp", dir / "o/p.bmp");  // both dangling, to one missing file
  fs::create_symlink("x.bmp", dir / "o/q.bmp");
  fs::create_symlink("../o/x.bmp", dir / "sub/r.bmp");  // the same, from elsewhere
  fs::create_symlink("y.bmp", dir / "o/chain.bmp");     // a chain ending at a missing file
  fs::create_symlink("x.bmp", dir / "o/y.bmp");
  struct Case {
    std::vector<std::string> outputs;
    Pair found;
  };
  const Case cases[] = {
      {{"o/file.bmp", "o/hard.bmp"}, std::pair{0u, 1u}},
      {{"o/soft.bmp", "o/new.bmp", "o/file.bmp"}, std::pair{0u, 2u}},
      {{"o/p.bmp", "o/q.bmp"}, std::pair{0u, 1u}},
      {{"o/p.bmp", "sub/r.bmp"}, std::pair{0u, 1u}},
      {{"o/x.bmp", "o/p.bmp"}, std::pair{0u, 1u}},  // the file itself, and a link to it
      {{"o/chain.bmp", "o/q.bmp"}, std::pair{0u, 1u}},
      {{"o/file.bmp", "o/p.bmp", "o/new.bmp", "sub/new.bmp"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::string> outputs;
    for (const std::string& o : c.outputs) outputs.push_back(at(o));
    EXPECT_EQ(cli::outputs_that_are_one_file(outputs), c.found) << c.outputs[0] << " " << c.outputs[1];
  }
}

TEST_F(BatchPlan, AnOutputThatIsAnotherFilesInputIsFound) {
  fs::create_hard_link(dir / "i/b.bmp", dir / "o/a.bmp");
  fs::create_symlink("../i/a.bmp", dir / "o/b.bmp");
  struct Case {
    std::vector<std::string> inputs, outputs;
    Pair found;
  };
  const Case cases[] = {
      // xo/a.bmp is xi/b.bmp: the first job would write what the second reads.
      {{"i/a.bmp", "i/b.bmp"}, {"o/a.bmp", "o/c.bmp"}, std::pair{0u, 1u}},
      // A symbolic link to its own input is fine; to another job's, not.
      {{"i/c.bmp", "i/a.bmp"}, {"o/c.bmp", "o/b.bmp"}, std::nullopt},
      {{"i/a.bmp", "i/b.bmp"}, {"o/c.bmp", "o/b.bmp"}, std::pair{1u, 0u}},
      // Each output its own input: read before it is written.
      {{"i/a.bmp", "i/b.bmp"}, {"i/a.bmp", "i/b.bmp"}, std::nullopt},
      {{"o/b.bmp"}, {"i/a.bmp"}, std::nullopt},
      // One file given as two inputs: either job's output clashes with the other's input.
      {{"i/b.bmp", "o/a.bmp"}, {"o/a.bmp", "o/new.bmp"}, std::pair{0u, 1u}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> inputs, outputs;
    for (const std::string& i : c.inputs) inputs.push_back(at(i));
    for (const std::string& o : c.outputs) outputs.push_back(at(o));
    EXPECT_EQ(cli::output_that_is_another_input(inputs, outputs), c.found)
        << c.inputs[0] << " -> " << c.outputs[0];
  }
}

}  // namespace
}  // namespace quindra::test
