// The codec tables from the command line, for the cross-check against other programs.
//   codecs_probe decode FILE PREFIX
//     PREFIX.txt: "width height channels depth frames loop_count" and one duration a line;
//     PREFIX.raw: every frame's samples (16-bit big-endian); PREFIX.exif, .icc, .xmp.
//   codecs_probe encode FORMAT RAW WIDTH HEIGHT CHANNELS DEPTH QUALITY OUT
//                [frames=N] [durations=A,B,...] [loop=L] [exif=F] [icc=F] [xmp=F]
//     FORMAT is webp, tiff, heic or avif; RAW holds N frames.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/codecs.hpp"

// Debian's libheif loses 1168 bytes inside x265 on every HEIC it writes; that is the
// library's, not a fault of the code under test (the sanitizer looks the hook up by name).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}

using namespace quindra;
using namespace quindra::codecs;

namespace {

std::vector<std::uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spill(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

int fail(const std::string& what) {
  std::fprintf(stderr, "codecs_probe: %s\n", what.c_str());
  return 1;
}

int decode(const std::string& file, const std::string& prefix) {
  const std::vector<std::uint8_t> bytes = slurp(file);
  Picture p;
  CodecError e{"no codec reads it"};
  const std::string ext = file.substr(file.rfind('.') + 1);
  const Format f = ext == "webp" ? Format::webp : ext == "tif" ? Format::tiff : Format::heif;
  if (const Codec* c = codec_for(f)) {
    MemorySource source(bytes.data(), bytes.size());
    e = c->decode(source, p, {});
  }
  if (!e.ok()) return fail(file + ": " + e.error);
  std::ofstream txt(prefix + ".txt");
  txt << p.width << ' ' << p.height << ' ' << p.channels << ' ' << p.depth << ' '
      << p.more_frames.size() + 1 << ' ' << p.loop_count << '\n' << p.first_duration_ms << '\n';
  const std::size_t size = p.row_bytes() * static_cast<std::size_t>(p.height);
  std::ofstream raw(prefix + ".raw", std::ios::binary);
  raw.write(reinterpret_cast<const char*>(p.pixels.data()), static_cast<std::streamsize>(size));
  for (const Picture::Frame& frame : p.more_frames) {
    txt << frame.duration_ms << '\n';
    raw.write(reinterpret_cast<const char*>(frame.pixels.data()), static_cast<std::streamsize>(size));
  }
  const Metadata& m = p.metadata;
  if (!m.exif.empty()) spill(prefix + ".exif", m.exif.data(), m.exif.size());
  if (!m.icc.empty()) spill(prefix + ".icc", m.icc.data(), m.icc.size());
  if (!m.xmp.empty()) spill(prefix + ".xmp", m.xmp.data(), m.xmp.size());
  return 0;
}

int encode(char** argv, int argc) {
  const std::string name = argv[2];
  const Format f = name == "webp" ? Format::webp
                   : name == "tiff" ? Format::tiff
                   : name == "heic" ? Format::heif
                                    : Format::avif;
  const std::vector<std::uint8_t> raw = slurp(argv[3]);
  Picture p;
  p.width = std::atoi(argv[4]);
  p.height = std::atoi(argv[5]);
  p.channels = std::atoi(argv[6]);
  p.depth = std::atoi(argv[7]);
  EncodeOptions options;
  options.quality = std::atoi(argv[8]);
  options.lossless = options.quality >= 100;  // 100 stands for lossless here
  const std::string out = argv[9];
  std::size_t frames = 1;
  std::vector<std::int32_t> durations;
  for (int i = 10; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::string key = arg.substr(0, arg.find('='));
    const std::string value = arg.substr(arg.find('=') + 1);
    if (key == "frames") frames = std::strtoul(value.c_str(), nullptr, 10);
    if (key == "loop") p.loop_count = std::atoi(value.c_str());
    if (key == "durations") {
      std::stringstream list(value);
      for (std::string d; std::getline(list, d, ',');) durations.push_back(std::atoi(d.c_str()));
    }
    if (key == "exif") p.metadata.exif = slurp(value);
    if (key == "icc") p.metadata.icc = slurp(value);
    if (key == "xmp") p.metadata.xmp = slurp(value);
  }
  if (!allocate_picture(p, p.width, p.height, p.channels, p.depth)) return fail("bad size");
  const std::size_t size = p.row_bytes() * static_cast<std::size_t>(p.height);
  if (raw.size() != size * frames) return fail("RAW holds " + std::to_string(raw.size()) + " bytes");
  std::memcpy(p.pixels.data(), raw.data(), size);
  p.first_duration_ms = durations.empty() ? 0 : durations[0];
  for (std::size_t i = 1; i < frames; ++i) {
    Picture::Frame frame{allocate_frame(p), i < durations.size() ? durations[i] : 0};
    std::memcpy(frame.pixels.data(), raw.data() + i * size, size);
    p.more_frames.push_back(std::move(frame));
  }
  const Codec* c = codec_for(f);
  if (c == nullptr || c->encode == nullptr) return fail(name + " is not written by this build");
  Encoded encoded;
  const CodecError e = c->encode(p, options, encoded);
  if (!e.ok()) return fail(e.error);
  spill(out, encoded.data(), encoded.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "decode") == 0) return decode(argv[2], argv[3]);
  if (argc >= 10 && std::strcmp(argv[1], "encode") == 0) return encode(argv, argc);
  return fail("usage: codecs_probe decode FILE PREFIX | encode FORMAT RAW W H C D Q OUT ...");
}
