// The floor for a batch of JPEG files: each decoded and encoded again with TurboJPEG,
// as the tool does (4:2:0, the quality given, the fast DCT below 96), by N threads, with
// no remap. bench/compare.sh sets the tool's batches against it.
//
//   quindra_jpeg_floor THREADS QUALITY OUTDIR FILE...
#include <turbojpeg.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: quindra_jpeg_floor THREADS QUALITY OUTDIR FILE...\n", stderr);
    return 2;
  }
  const int threads = std::atoi(argv[1]);
  const int quality = std::atoi(argv[2]);
  const std::string out_dir = argv[3];
  std::vector<std::string> files(argv + 4, argv + argc);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    tjhandle dec = tjInitDecompress();
    tjhandle enc = tjInitCompress();
    std::vector<unsigned char> pixels;
    for (std::size_t i; (i = next++) < files.size();) {
      std::ifstream in(files[i], std::ios::binary);
      const std::vector<unsigned char> jpeg{std::istreambuf_iterator<char>(in),
                                            std::istreambuf_iterator<char>()};
      int w = 0, h = 0, sub = 0, space = 0;
      if (tjDecompressHeader3(dec, jpeg.data(), jpeg.size(), &w, &h, &sub, &space) != 0) {
        failed = true;
        continue;
      }
      pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
      if (tjDecompress2(dec, jpeg.data(), jpeg.size(), pixels.data(), w, 0, h, TJPF_RGB, 0) != 0) {
        failed = true;
        continue;
      }
      unsigned char* out = nullptr;
      unsigned long size = 0;
      if (tjCompress2(enc, pixels.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, quality,
                      quality >= 96 ? 0 : TJFLAG_FASTDCT) != 0) {
        failed = true;
        continue;
      }
      const std::string name = files[i].substr(files[i].find_last_of('/') + 1);
      std::ofstream(out_dir + "/" + name, std::ios::binary)
          .write(reinterpret_cast<const char*>(out), static_cast<std::streamsize>(size));
      tjFree(out);
    }
    tjDestroy(dec);
    tjDestroy(enc);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  return failed ? 1 : 0;
}
