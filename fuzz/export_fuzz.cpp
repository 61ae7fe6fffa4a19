// End to end through the exported function, with UTF-16 paths to real files. The input
// file holds the fuzzer's bytes; the output is, by the input's length modulo 3, a new
// file, an existing file, or the input itself. Properties: the result is 999 or 1 (the
// output is always writable here); 999 exactly when the in-memory pipeline succeeds,
// with the file holding exactly the bytes that pipeline produced; on 1 nothing is
// created and whatever existed is byte-identical; no temporary file is ever left.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "QuindraBMPFishEye.h"
#include "fuzz_support.hpp"

namespace {

// Names with characters outside ASCII, so that the UTF-16 conversion is on the path.
const char16_t kInName[] = u"in-\u00fc\u65e5.bmp";
const char kInNameUtf8[] = "in-\xc3\xbc\xe6\x97\xa5.bmp";
const char16_t kOutName[] = u"out-\U0001F600.bmp";
const char kOutNameUtf8[] = "out-\xf0\x9f\x98\x80.bmp";

struct Workspace {
  std::string dir;
  std::u16string in16, out16;
  std::string in, out;

  Workspace() {
    // Memory-backed when available: every successful call syncs its output.
    const char* base = std::getenv("QUINDRA_FUZZ_TMP");
    if (base == nullptr) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/quindra-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    dir = tmpl;
    const std::u16string dir16(dir.begin(), dir.end());  // mkdtemp gives ASCII
    in16 = dir16 + u"/" + kInName;
    out16 = dir16 + u"/" + kOutName;
    in = dir + "/" + kInNameUtf8;
    out = dir + "/" + kOutNameUtf8;
  }
  ~Workspace() {
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(dir.c_str());
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void put(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  QUINDRA_FUZZ_CHECK(f != nullptr);
  QUINDRA_FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
  QUINDRA_FUZZ_CHECK(std::fclose(f) == 0);
}

bool get(const std::string& path, std::vector<std::uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  QUINDRA_FUZZ_CHECK(d != nullptr);
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
  }
  closedir(d);
  return names;
}

}  // namespace

namespace {

__attribute__((noinline)) int export_one(const std::uint8_t* data, std::size_t size) {
  using namespace quindra;
  Workspace& w = workspace();
  enum Mode { fresh, existing, same } const mode = static_cast<Mode>(size % 3);
  static const std::uint8_t kOld[] = "an older output that must survive a refusal";

  put(w.in, data, size);
  if (mode == existing) put(w.out, kOld, sizeof kOld);

  const std::int32_t result =
      BMPFishEye(w.in16.c_str(), mode == same ? w.in16.c_str() : w.out16.c_str());
  QUINDRA_FUZZ_CHECK(result == 999 || result == 1);

  std::vector<std::uint8_t> expected;
  bool opened = false;
  const Error err = fuzz::run_in_memory(data, size, expected, opened);
  QUINDRA_FUZZ_CHECK((result == 999) == err.ok());

  const std::string& target = mode == same ? w.in : w.out;
  std::vector<std::uint8_t> got;
  if (result == 999) {
    QUINDRA_FUZZ_CHECK(get(target, got));
    fuzz::check_frame(data, size, got);
    QUINDRA_FUZZ_CHECK(got == expected);
  } else if (mode == fresh) {
    QUINDRA_FUZZ_CHECK(access(w.out.c_str(), F_OK) != 0);
  } else if (mode == existing) {
    QUINDRA_FUZZ_CHECK(get(w.out, got));
    QUINDRA_FUZZ_CHECK(got == std::vector<std::uint8_t>(kOld, kOld + sizeof kOld));
  } else {
    QUINDRA_FUZZ_CHECK(get(w.in, got));
    QUINDRA_FUZZ_CHECK(got == std::vector<std::uint8_t>(data, data + size));
  }

  // Only the files we made: no temporary left behind.
  const std::size_t files = mode == same || (mode == fresh && result != 999) ? 1 : 2;
  QUINDRA_FUZZ_CHECK(entries(w.dir).size() == files);
  unlink(w.out.c_str());
  return 0;
}

}  // namespace

QUINDRA_FUZZ_ENTRY(export_one)
