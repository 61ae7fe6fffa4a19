// Replays every input that once crashed or misbehaved through the exported function and
// compares the exact outcome: result, printed line, and the output file (or its absence).
// Usage: fixture_replay DIR, where DIR/results.txt lists "NAME RESULT LINE" and
// DIR/inputs/NAME is the input; for RESULT 999, DIR/expected/NAME is the whole output.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "QuindraBMPFishEye.h"

namespace {

// Returns false only when the file cannot be opened, leaving `out` as it was; an empty file
// succeeds with an empty string. The main loop relies on this to tell an absent output from an
// empty one.
bool slurp(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Widens char by char, which gives correct UTF-16 for ASCII paths only.
std::u16string utf16(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

// Runs one call with standard output captured into `line`.
std::int32_t call(const std::string& in, const std::string& out, std::string& line) {
  const std::string capture = out + ".stdout";
  // Text still buffered from before the call would otherwise be flushed into the capture file.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, STDOUT_FILENO);
  close(fd);
  const std::int32_t result = BMPFishEye(utf16(in).c_str(), utf16(out).c_str());
  // Must come before descriptor 1 is restored, or buffered text would reach the real standard
  // output and be lacking from `line`.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  slurp(capture, line);
  unlink(capture.c_str());
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FIXTURE_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::ifstream list(dir + "/results.txt");
  if (!list) {
    std::fprintf(stderr, "cannot read %s/results.txt\n", dir.c_str());
    return 1;
  }
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/quindra-fixtures-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string work = tmpl;

  int failures = 0, count = 0;
  std::string entry;
  while (std::getline(list, entry)) {
    if (entry.empty() || entry[0] == '#') continue;
    std::istringstream fields(entry);
    std::string name;
    std::int32_t want = 0;
    // Extraction stops at white space, so a name cannot contain any. "a.bmp 999 All done" gives
    // "a.bmp", 999 and, with the newline added below, "All done\n".
    fields >> name >> want;
    std::string want_line;
    std::getline(fields >> std::ws, want_line);
    want_line += "\n";

    std::string input, expected;
    if (!slurp(dir + "/inputs/" + name, input)) {
      std::fprintf(stderr, "%s: missing input\n", name.c_str());
      ++failures;
      continue;
    }
    if (want == 999 && !slurp(dir + "/expected/" + name, expected)) {
      std::fprintf(stderr, "%s: missing expected output\n", name.c_str());
      ++failures;
      continue;
    }
    const std::string in = work + "/in.bmp", out = work + "/out.bmp";
    // The temporary stream closes at the end of this statement, so the input is fully written
    // before the call.
    std::ofstream(in, std::ios::binary) << input;
    std::fprintf(stderr, "replaying %s\n", name.c_str());
    std::string line;
    const std::int32_t got = call(in, out, line);
    std::string written;
    const bool exists = slurp(out, written);
    // Counts only fixtures that ran; a missing file adds to `failures` alone.
    ++count;
    // The output file is judged only once result and line match, so a fixture adds at most one
    // failure.
    if (got != want || line != want_line) {
      std::fprintf(stderr, "%s: got %d \"%s\", expected %d \"%s\"\n", name.c_str(), got,
                   line.c_str(), want, want_line.c_str());
      ++failures;
    } else if (want == 999 ? written != expected : exists) {
      std::fprintf(stderr, "%s: output differs from the expected one\n", name.c_str());
      ++failures;
    }
    unlink(in.c_str());
    // Paths are reused, so a leftover output would look like one written by the next fixture.
    unlink(out.c_str());
  }
  rmdir(work.c_str());
  std::fprintf(stderr, "%d fixtures, %d failed\n", count, failures);
  // A list that ran nothing fails too.
  return failures == 0 && count > 0 ? 0 : 1;
}
