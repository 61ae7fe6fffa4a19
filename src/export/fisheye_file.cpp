#include "export/fisheye_file.hpp"

#include <cerrno>

#include "bmp/bmp_io.hpp"
#include "fisheye/fisheye.hpp"

namespace quindra {

Error fisheye(std::unique_ptr<ByteSource> source, const SinkOpener& open_sink) {
  BmpImage image;
  Error err = read_bmp(*source, image);
  source.reset();
  if (!err.ok()) return err;

  const ImageGeometry& g = image.geometry;
  const std::size_t rows = rows_per_chunk(g);
  // Allocated before the output is opened, so that running out of memory touches no file.
  PixelBlock chunk = PixelBlock::allocate(rows * static_cast<std::size_t>(g.RowStride));
  if (!chunk.valid()) {
    return make_error(Status::out_of_memory,
                      static_cast<std::int64_t>(rows) * g.RowStride);
  }

  std::unique_ptr<ByteSink> sink = open_sink(err);
  if (!sink) return err;

  const RemapGeometry rg{g.width, g.height, g.RowStride};
  const std::uint8_t* src = image.pixels.data();
  err = write_bmp(
      *sink, image.header, g,
      [&](std::int32_t first, std::int32_t count, std::uint8_t* dst) {
        remap_rows(src, dst, rg, first, count);
      },
      chunk);
  if (!err.ok()) return err;
  if (!sink->commit(err)) return err;
  return {};
}

namespace {

// The pipeline owns (and drops) its sink; the bytes must outlive it.
class ForwardingSink final : public ByteSink {
 public:
  explicit ForwardingSink(MemorySink& to) : to_(to) {}
  bool write(const std::uint8_t* data, std::size_t n, Error& err) override {
    return to_.write(data, n, err);
  }
  bool skip(std::uint64_t n, Error& err) override { return to_.skip(n, err); }
  bool commit(Error& err) override { return to_.commit(err); }

 private:
  MemorySink& to_;
};

}  // namespace

Error fisheye_in_memory(const std::uint8_t* data, std::size_t size,
                        std::vector<std::uint8_t>& out, bool* opened) {
  MemorySink sink;
  if (opened != nullptr) *opened = false;
  const Error err = fisheye(std::make_unique<MemorySource>(data, size),
                            [&](Error&) -> std::unique_ptr<ByteSink> {
                              if (opened != nullptr) *opened = true;
                              return std::make_unique<ForwardingSink>(sink);
                            });
  out = sink.bytes();
  return err;
}

Error fisheye_file(const NativePath& input, const NativePath* output) {
  Error err;
  std::unique_ptr<ByteSource> source = open_input_file(input, err);
  if (!source) return err;
  return fisheye(std::move(source), [output](Error& e) -> std::unique_ptr<ByteSink> {
    if (output == nullptr) {
      e = make_error(Status::cannot_open_output);
      e.sys = EINVAL;
      return nullptr;
    }
    return open_output_file(*output, e);
  });
}

}  // namespace quindra
