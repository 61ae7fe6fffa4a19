// One road from an input to an output, shared by the tool and the Python module. Each
// input is opened once and probed once (format, header, size); BMP to BMP with the default
// effect then keeps the library's own pipeline, byte for byte, and everything else goes
// decode -> picture -> remap -> encode, with nothing built in memory for the library to
// parse back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "bmp/bmp_header.hpp"
#include "codecs/codecs.hpp"
#include "fisheye/remap_options.hpp"
#include "pipeline/pipeline.hpp"

namespace quindra::codecs {

// An input as it was met: opened, its first bytes sniffed, its header read.
struct Probe {
  std::unique_ptr<ByteSource> source;  // taken by run_road
  bool stream = false;                 // a pipe or standard input: no size, read once
  std::uint64_t file_size = 0;         // for files
  Sniffed sniffed;
  Format format = Format::bmp;  // what the input is read as
  // For BMP inputs (and files read as BMP without its signature): the header block.
  bool has_header = false;
  BmpHeaderBlock header;
  bool geometry_ok = false;
  ImageGeometry geometry;
  // For the other formats, from their headers (files only: a pipe is not read twice).
  bool info_known = false;
  PictureInfo info;
  // Set when the input is refused as it is, before any output is opened.
  std::string refusal;
  std::vector<std::string> warnings;  // about the input, said once it has succeeded
};

// Never fails: a read error becomes the refusal. The header's frames all count in
// `info` (a WebP animation's).
Probe probe_input(std::unique_ptr<ByteSource> source);

// The most memory converting the probed input to `to` is expected to hold at once, from
// its header alone (the pipeline's own buffers for BMP to BMP; the pictures and the
// encoded bytes for the others); the file's size when the header says nothing useful.
std::uint64_t memory_needed(const Probe& probe, Format to);

// The pixel block the library's pipeline reads a BMP input into for a BMP output, when
// the file is long enough to fill it; 0 otherwise.
std::uint64_t bmp_block_bytes(const Probe& probe, Format to);

struct RoadOptions {
  Format to = Format::bmp;
  EncodeOptions encode;      // encode.metadata false: none is written (--strip)
  // WebP is written lossless where the source lost nothing (BMP, PNG, TIFF, lossless
  // WebP); false where a quality was asked for, which then holds for every source.
  bool lossless_from_source = true;
  bool auto_orient = false;  // pixels turned upright first, orientation 1 written
  DecodeLimits limits;
  PipelineOptions pipeline;  // the workspace and the threads to share rows with
  // The effect's shape. Any but the default takes BMP to BMP through the BMP codec
  // (24- and 32-bit BMPs only): the library's pipeline knows the fixed mapping alone.
  RemapShape shape;
};

struct RoadResult {
  bool ok = true;
  bool input_at_fault = false;
  Status status = Status::ok;  // the library's status, where one applies
  std::string reason;
  std::vector<std::string> warnings;  // about the input and what the output could not hold
};

// The input is read completely (and released) before the output is opened, so the two
// may be the same file; nothing is opened for writing when the input fails.
RoadResult run_road(Probe& probe, const SinkOpener& open_sink, const RoadOptions& options);

// Why an output named `path` cannot be written whatever the input: its extension is
// that of an image format no codec of this build writes. Nothing when it can be (an
// extension of a format this build writes, or of no image format: the input's is kept).
std::optional<std::string> unwritable_name(std::string_view path);

// Whether a format holds EXIF (and with it an orientation) and the other metadata.
bool holds_metadata(Format f);
bool holds_exif(Format f);

}  // namespace quindra::codecs
