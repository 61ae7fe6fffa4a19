/*
 * Converts one probed input into one output and words what the user is told about either. The
 * probe comes first, since its format decides the output's when neither the options nor the name
 * does. The conversion turns options and lent resources into settings for the codec road, which
 * calls back for the output sink, and then turns the road's result into an Outcome. The check for
 * an unwritable output needs no probe, so it can run before anything is read.
 */
#include "convert.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "io/byte_io.hpp"
#include "system_limits.hpp"

namespace quindra::cli {

namespace {

std::string writes_text() {
  const std::string formats = codecs::formats_written();
  return formats == "BMP" ? "BMP only" : formats;
}

}  // namespace

std::string quoted(const std::string& name) {
  bool plain = true;
  for (const char c : name) {
    // Where char is signed, a UTF-8 byte of 0x80 or more is negative and would pass for a control
    // character without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) plain = false;
  }
  if (plain) return name;
  // As a shell reads it back: printable runs in '...', the others as $'\n' or $'\ooo'.
  std::string out;
  // True while a '...' run still lacks its closing quote. The name a, newline, b comes out as
  // 'a'$'\n''b', three adjacent pieces that a shell joins into one word.
  bool open = false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      if (open) out += '\'';
      open = false;
      // The longest code is a backslash and three octal digits, such as \177 for DEL: five bytes
      // with the terminator.
      char code[8];
      switch (c) {
        case '\n': std::strcpy(code, "\\n"); break;
        case '\t': std::strcpy(code, "\\t"); break;
        case '\r': std::strcpy(code, "\\r"); break;
        default: std::snprintf(code, sizeof code, "\\%03o", u);
      }
      out += "$'";
      out += code;
      out += '\'';
      continue;
    }
    if (!open) out += '\'';
    open = true;
    // Nothing can be escaped inside '...', so the run is closed, the quote is added as \' and a
    // new run starts: it's becomes it'\''s within its run.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  if (open) out += '\'';
  return out;
}

std::string shown_input(const std::string& input) {
  return input == "-" ? "standard input" : quoted(input);
}
std::string shown_output(const std::string& output) {
  return output == "-" ? "standard output" : quoted(output);
}

codecs::Probe probe_file(const std::string& input) {
  Error err;
  std::unique_ptr<ByteSource> source =
      input == "-" ? open_standard_input(err) : open_input_file(input, err);
  if (!source) {
    codecs::Probe p;
    p.refusal = describe(err);
    return p;
  }
  return codecs::probe_input(std::move(source));
}

codecs::Format output_format(const std::string& output, const ConvertOptions& options,
                             codecs::Format input_format) {
  if (options.format) return *options.format;
  if (output != "-") {
    if (const auto f = codecs::format_for_path(output)) return *f;
  }
  return input_format;
}

// Follows the same precedence as output_format, and the two must stay in step: with a format
// option the extension is not looked at, so an odd name is no obstacle then.
std::optional<std::string> unwritable_output(const std::string& output,
                                             const ConvertOptions& options) {
  if (options.format) {
    if (codecs::format_writes(*options.format)) return {};
    return std::string("cannot write ") + codecs::format_name(*options.format) +
           ": this build writes " + writes_text();
  }
  // Without a format option, standard output takes the input's format, which is not known yet.
  if (output == "-") return {};
  if (const auto f = codecs::format_for_path(output)) {
    if (codecs::format_writes(*f)) return {};
    return std::string("cannot write ") + codecs::format_name(*f) + ": this build writes " +
           writes_text();
  }
  if (const auto why = codecs::unwritable_name(output)) return *why + " (-f chooses one)";
  return {};
}

Outcome convert_file(codecs::Probe& probe, const std::string& input, const std::string& output,
                     const ConvertOptions& options, const Resources& resources) {
  codecs::RoadOptions road;
  road.to = output_format(output, options, probe.format);
  road.encode.quality = options.quality;
  // Depends on whether a quality was given, not on its value, so giving the default value
  // explicitly still turns this off.
  road.lossless_from_source = !options.quality_given;
  // A header asking for more pixels than the machine could hold is refused unread.
  road.limits.max_bytes = std::min(codecs::picture_bytes_bound(), address_space_room(0));
  road.encode.metadata = !options.strip;
  road.auto_orient = options.auto_orient;
  road.shape = options.shape;
  road.pipeline.workspace = resources.workspace;
  road.pipeline.executor = resources.executor;
  // The sink is opened by a callback because the output may be the input file itself: opening it
  // before the call would break the rule that reading ends first.
  const codecs::RoadResult r = codecs::run_road(
      probe,
      [&](Error& err) -> std::unique_ptr<ByteSink> {
        if (output == "-") return open_standard_output(err);
        OutputOptions o;
        o.durable = options.sync;
        return open_output_file(output, err, o);
      },
      road);
  Outcome out;
  out.ok = r.ok;
  out.warnings = r.warnings;
  if (!r.ok) {
    out.culprit = r.input_at_fault ? shown_input(input) : shown_output(output);
    out.reason = r.reason;
  }
  return out;
}

}  // namespace quindra::cli
