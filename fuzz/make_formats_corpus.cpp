// Seeds for the WebP, TIFF and HEIF fuzz targets, made with the codecs' own writers:
// small stills of every layout, a lossy WebP, an animation, and files with metadata.
// Usage: quindra-make-formats-corpus DIR (writes DIR/webp/, DIR/tiff/ and DIR/heif/).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "codecs/codecs.hpp"

// Debian's libheif loses 1168 bytes inside x265 on every HEIC it writes; that is the
// library's, not a fault of the code under test (the sanitizer looks the hook up by name).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}

using namespace quindra::codecs;

namespace {

Picture make(int width, int height, int channels, int depth, unsigned seed) {
  Picture p;
  if (!allocate_picture(p, width, height, channels, depth)) std::abort();
  p.width = width;
  p.height = height;
  p.channels = channels;
  p.depth = depth;
  const std::size_t n = p.row_bytes() * static_cast<std::size_t>(height);
  for (std::size_t i = 0; i < n; ++i) {
    p.pixels.data()[i] = static_cast<std::uint8_t>((i * 7 + seed * 31 + i / p.row_bytes() * 5) & 0xff);
  }
  return p;
}

Metadata metadata() {
  Metadata m;
  m.exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0,
            0, 0, 0, 0};
  m.icc.assign(132, 1);
  const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
  m.xmp.assign(xmp.begin(), xmp.end());
  return m;
}

bool write(const std::filesystem::path& path, Format format, const Picture& p, int quality) {
  const Codec* codec = codec_for(format);
  if (codec == nullptr || codec->encode == nullptr) return true;  // not in this build
  EncodeOptions options;
  options.quality = quality;
  options.lossless = options.quality >= 100;  // 100 stands for lossless here
  Encoded encoded;
  const CodecError e = codec->encode(p, options, encoded);
  if (!e.ok()) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), e.error.c_str());
    return false;
  }
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(encoded.data()),
            static_cast<std::streamsize>(encoded.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir(argv[1]);
  for (const char* sub : {"webp", "tiff", "heif"}) std::filesystem::create_directories(dir / sub);
  bool ok = true;
  ok &= write(dir / "webp" / "rgb.webp", Format::webp, make(13, 7, 3, 8, 1), 100);
  ok &= write(dir / "webp" / "rgba.webp", Format::webp, make(9, 9, 4, 8, 2), 100);
  ok &= write(dir / "webp" / "lossy.webp", Format::webp, make(24, 16, 3, 8, 3), 70);
  ok &= write(dir / "webp" / "lossy-alpha.webp", Format::webp, make(8, 8, 4, 8, 4), 70);
  Picture animation = make(12, 10, 4, 8, 5);
  animation.first_duration_ms = 80;
  animation.loop_count = 2;
  for (unsigned i = 0; i < 2; ++i) {
    animation.more_frames.push_back({std::move(make(12, 10, 4, 8, 6 + i).pixels), 40});
  }
  ok &= write(dir / "webp" / "animation.webp", Format::webp, animation, 100);
  Picture tagged = make(6, 5, 3, 8, 9);
  tagged.metadata = metadata();
  ok &= write(dir / "webp" / "metadata.webp", Format::webp, tagged, 100);
  for (int depth : {8, 16}) {
    for (int channels = 1; channels <= 4; ++channels) {
      const std::string name = "c" + std::to_string(channels) + "-" + std::to_string(depth) + ".tif";
      ok &= write(dir / "tiff" / name, Format::tiff, make(11, 6, channels, depth, unsigned(channels)), 100);
    }
  }
  ok &= write(dir / "tiff" / "metadata.tif", Format::tiff, tagged, 100);
  ok &= write(dir / "heif" / "rgb.heic", Format::heif, make(16, 16, 3, 8, 1), 50);
  ok &= write(dir / "heif" / "rgb.avif", Format::avif, make(16, 16, 3, 8, 1), 50);
  ok &= write(dir / "heif" / "alpha.avif", Format::avif, make(8, 8, 4, 8, 2), 50);
  ok &= write(dir / "heif" / "gray.heic", Format::heif, make(8, 8, 1, 16, 3), 50);
  ok &= write(dir / "heif" / "metadata.avif", Format::avif, tagged, 50);
  return ok ? 0 : 1;
}
