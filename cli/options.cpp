/*
 * Turns the command line into an Options value and holds the text and message helpers that go with
 * it. getopt_long walks a copy of argv, and each option it returns is checked by a small parser
 * and stored; the operands then become the file list, and a last step tests how the options fit
 * together. The first bad value ends the parse with a message on standard error and exit code 2,
 * while help and version print to standard output and end the run as well. Messages go through one
 * mutex, so lines from several threads stay whole.
 */
#include "options.hpp"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "version.hpp"

namespace quindra::cli {
namespace {

// Used for every message and in place of argv[0], so the output is the same however the tool was
// started.
constexpr const char* kProgram = "quindra-fisheye";

// Long options without a short form.
enum : int { kMaxMemory = 1000, kQuality, kSync, kStrip, kAutoOrient };

// The effect's shape: long options only.
enum : int { kBarrel = 1100, kCenter, kRadius, kFilter, kOutside };

// With a null flag field, getopt_long returns the last field. A long option with a short twin
// returns that letter, so one case in parse_options serves both; the others return numbers from
// 1000 up, which cannot collide with a character. The row of zeros ends the table and must stay
// last. A new row also needs a case in parse_options, and a short letter needs a place in its
// option string.
const option kLongOptions[] = {
    {"output-dir", required_argument, nullptr, 'o'},
    {"jobs", required_argument, nullptr, 'j'},
    {"max-memory", required_argument, nullptr, kMaxMemory},
    {"quality", required_argument, nullptr, kQuality},
    {"sync", no_argument, nullptr, kSync},
    {"format", required_argument, nullptr, 'f'},
    {"strip", no_argument, nullptr, kStrip},
    {"auto-orient", no_argument, nullptr, kAutoOrient},
    {"no-clobber", no_argument, nullptr, 'n'},
    {"recursive", no_argument, nullptr, 'r'},
    {"barrel", required_argument, nullptr, kBarrel},
    {"center", required_argument, nullptr, kCenter},
    {"radius", required_argument, nullptr, kRadius},
    {"filter", required_argument, nullptr, kFilter},
    {"outside", required_argument, nullptr, kOutside},
    // --out stays the abbreviation of --output-dir it was before --outside came: an exact
    // name is never ambiguous.
    {"out", required_argument, nullptr, 'o'},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Digits only: strtol alone would take leading blanks and a sign.
bool parse_number(const char* text, long low, long high, long& value) {
  // Also refuses an empty string, whose first character is the terminator.
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  // errno catches a number too large for long, and the test of *end catches trailing text: "8x"
  // stops at the x and is refused. `value` is written only after every test has passed, so a
  // refused text leaves the caller's number as it was.
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  value = v;
  return true;
}

// A byte count with an optional binary suffix: 500M, 2G, 1048576; 500MB and 500MiB are
// 500M as well (every suffix is a power of 1024).
bool parse_size(const char* text, std::uint64_t& value) {
  char* end = nullptr;
  errno = 0;
  // strtoull would accept "-1" and wrap it to a huge count, so a sign or blank is turned away
  // before the call.
  if (*text < '0' || *text > '9') return false;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text) return false;
  // The suffix becomes a shift, so that one overflow test and one shift serve every unit. Without
  // a suffix it stays 0.
  unsigned shift = 0;
  switch (*end) {
    case '\0':
      break;
    case 'k': case 'K': shift = 10; ++end; break;
    case 'm': case 'M': shift = 20; ++end; break;
    case 'g': case 'G': shift = 30; ++end; break;
    case 't': case 'T': shift = 40; ++end; break;
    default:
      // A bare "B", as in "500B", ends here too: the unit letters count only after a K, M, G or T.
      return false;
  }
  // Both letters are optional and independent, so "2G", "2Gi", "2GB" and "2GiB" all give 2 << 30.
  // They are matched in this case only: "500mb" leaves the b unread and is refused below.
  if (*end == 'i' && shift != 0) ++end;  // "MiB"-style spellings
  if (*end == 'B' && shift != 0) ++end;
  // The largest count that survives the shift is ~0ull >> shift. For G that is 17179869183, so
  // 17179869184G is refused instead of wrapping to 0. Zero is refused as well, because a memory of
  // 0 in Options stands for the default.
  if (*end != '\0' || v == 0 || v > (~0ull >> shift)) return false;
  // For example, "500MiB" has v = 500 and shift = 20, which gives 524288000.
  value = static_cast<std::uint64_t>(v) << shift;
  return true;
}

// One of the options that shape the effect into `shape`; false with `error` set (the
// option's name and what is wrong) when its value is refused.
bool parse_shape_option(int c, const char* text, RemapShape& shape, std::string& error) {
  // Each case sets the name for the message, runs the matching parser and keeps its verdict in
  // `ok`; the parser's reason arrives in `why` and is joined to the name at the end.
  std::string why;
  bool ok = false;
  const char* name = "";
  switch (c) {
    case kBarrel: {
      name = "--barrel";
      // Parsed into a local first, so that shape.barrel is assigned only when the whole value was
      // accepted. The centre is handled the same way.
      Barrel barrel;
      ok = parse_barrel(text, barrel, why);
      if (ok) shape.barrel = barrel;
      break;
    }
    case kCenter: {
      name = "--center";
      DisplayPoint center;
      ok = parse_center(text, center, why);
      if (ok) shape.center = center;
      break;
    }
    case kRadius:
      name = "--radius";
      // These last three parsers get the field itself. Should one fail, parse_options gives up at
      // once and main never runs with the shape.
      ok = parse_radius(text, shape.radius, why);
      break;
    case kFilter:
      name = "--filter";
      ok = parse_filter(text, shape.filter, why);
      break;
    case kOutside:
      name = "--outside";
      ok = parse_outside(text, shape.outside, why);
      break;
    default:
      // `ok` is still false here, so a shape option listed in parse_options but not in this switch
      // is refused, not silently ignored.
      break;
  }
  if (!ok) error = std::string("invalid ") + name + ": " + why;
  return ok;
}

}  // namespace

std::string help_text() {
  // The outer std::string makes the first + a string concatenation; the neighbouring literals are
  // joined by the compiler. Only the format lists are filled in at run time. Everything else is
  // fixed text, so a changed default or range, such as quality 90 or the limit of 3 threads per
  // file, has to be changed here by hand as well.
  return std::string(
             "Usage: quindra-fisheye [OPTION]... INPUT OUTPUT\n"
             "  or:  quindra-fisheye [OPTION]... -o DIR INPUT...\n"
             "Apply a fisheye distortion to images.\n"
             "\n"
             "The centre of each picture is magnified inside a circle whose radius is half\n"
             "the smaller side.\n"
             "\n"
             "This build reads ") +
         codecs::formats_read() + " and writes " + codecs::formats_written() +
         ".\n"
         "The input's format comes from its first bytes, never from its name. The output's\n"
         "format is -f's, else OUTPUT's extension's (.bmp, .png, .jpg or .jpeg, ...);\n"
         "standard output and names without an image extension get the input's format. An\n"
         "image extension this build does not write is refused before any work. Use - for\n"
         "standard input or standard output.\n"
         "\n"
         "The EXIF block (its orientation included), the colour profile, XMP and text come\n"
         "along into every output format that can hold them; BMP holds none, so a picture\n"
         "written as BMP is turned upright first. The EXIF thumbnail, a picture of the old\n"
         "image, is dropped.\n"
         "\n"
         "Options:\n"
         "  -o, --output-dir=DIR   write each INPUT to DIR under its own file name\n"
         "  -r, --recursive        INPUTs may be directories: the image files under each\n"
         "                         (those whose first bytes are a format this build\n"
         "                         reads) are written to the same relative paths under\n"
         "                         DIR, its subdirectories made as needed; symbolic links\n"
         "                         to directories inside are not followed; needs -o\n"
         "  -n, --no-clobber       leave an OUTPUT that exists alone; a batch decides it\n"
         "                         for every file before any starts, and counts the\n"
         "                         files skipped\n"
         "  -j, --jobs=N           process up to N files at once (default: the number of\n"
         "                         CPUs this process may run on; at most 4 for one file);\n"
         "                         threads without a file of their own, and in a batch\n"
         "                         up to 3 per file of the CPUs N > 1 leaves, help with\n"
         "                         the rows of large images\n"
         "      --max-memory=SIZE  hold at most about SIZE bytes of images at once in a\n"
         "                         batch; K, M, G suffixes, powers of 1024, also as KB\n"
         "                         or KiB (default: half of the memory available, within\n"
         "                         any address-space limit); a larger image still runs,\n"
         "                         alone\n"
         "  -f, --format=FMT       write FMT (bmp, png, jpeg, ...) whatever OUTPUT's name; in a\n"
         "                         batch, the outputs' names take its extension\n"
         "      --quality=N        JPEG, WebP, HEIF and AVIF quality from 1 to 100\n"
         "                         (default: 90); without it, WebP is written lossless\n"
         "                         from a lossless input (BMP, PNG, TIFF, lossless WebP)\n"
         "      --strip            write no metadata (EXIF, colour profile, XMP, text)\n"
         "      --auto-orient      turn the pixels upright as the EXIF orientation says\n"
         "                         before the effect, and write orientation 1\n"
         "      --sync             make each output and its directory durable before it is\n"
         "                         reported done\n"
         "\n"
         "Shaping the effect (the defaults give the fixed mapping above, byte for byte):\n"
         "      --barrel=A,B,C[,D] a pixel at distance r from the centre takes the colour\n"
         "                         of the point on its ray at r*(A*p^3 + B*p^2 + C*p + D),\n"
         "                         p = r/R; with three values D = 1-A-B-C (default:\n"
         "                         0,1,-2,1)\n"
         "      --center=X,Y       the centre, in pixels from the left and top edges as\n"
         "                         displayed (default: the middle)\n"
         "      --radius=R         R in pixels (default: half the smaller side)\n"
         "      --filter=NAME      nearest (the default), bilinear or bicubic; colours are\n"
         "                         weighed premultiplied by alpha\n"
         "      --outside=WHAT     what a pixel whose source lies outside the picture\n"
         "                         becomes: keep (the default: its own colour), a colour\n"
         "                         (black, #rrggbb), or transparent (black in a picture\n"
         "                         without alpha, and in BMP and JPEG outputs)\n"
         "                         A BMP written as BMP with any of these takes the BMP\n"
         "                         codec instead of the library's own pipeline: 24 and\n"
         "                         32 bits a pixel only, header written afresh\n"
         "  -q, --quiet            no progress lines in batch mode, only the errors\n"
         "  -v, --verbose          say how the files will run before they start\n"
         "  -h, --help             show this help and exit\n"
         "  -V, --version          show the version and the formats, and exit\n"
         "\n"
         "Long options may be abbreviated where that is unambiguous.\n"
         "\n"
         "A batch gives one line per file on standard error. On a terminal it keeps one\n"
         "line instead, updated in place: the files done, the share of the input bytes\n"
         "done and an estimate of the time left ([120/3000] 4 %, 1:32 left); errors and\n"
         "warnings still get lines of their own.\n"
         "\n"
         "Replacing files:\n"
         "  INPUT and OUTPUT may be the same file: the input is read completely first. An\n"
         "  existing OUTPUT is replaced atomically (the new image is written beside it and\n"
         "  renamed over it), so a failure or a crash leaves the old file whole. It is\n"
         "  written in place instead, over the file itself, when OUTPUT has several hard\n"
         "  links; when OUTPUT is writable but its directory is not; when the system\n"
         "  refuses the rename (a sticky directory owned by another user, a bind-mounted\n"
         "  file, another device); when a replacement could not carry OUTPUT's owner,\n"
         "  group, mode and extended attributes (someone else's file); and for devices\n"
         "  and FIFOs. An in-place write reserves its space before the first byte changes,\n"
         "  so a failure (a full disk, a size limit) leaves the old file as it was; a\n"
         "  crash in the middle of an in-place write can leave a mix of old and new bytes.\n"
         "  SIGINT, SIGTERM and SIGHUP let an in-place write that has begun finish first.\n"
         "\n"
         "Exit status: 0 when every file was processed, 1 when any file failed (the others\n"
         "are still processed), 2 for a usage error, 128+N when stopped by signal N\n"
         "(SIGINT, SIGTERM or SIGHUP), leaving no temporary file behind.\n";
}

std::string version_text() {
  const std::string read = codecs::formats_read();
  const std::string written = codecs::formats_written();
  // One sentence when both lists are equal, otherwise one list for each direction.
  return std::string(kProgram) + " " + QUINDRA_VERSION_STRING +
         (read == written ? "\nReads and writes " + read : "\nReads " + read + "; writes " + written) +
         ".\n";
}

namespace {
// Guards standard error for the whole process; it is held only inside say.
std::mutex g_say;
}  // namespace

// The lock covers both the write and the flush, so a text of several lines stays in one piece. No
// newline is added: the caller's text must end with its own. Because it takes a mutex, it must not
// be called from a signal handler.
void say(const std::string& text) {
  const std::lock_guard<std::mutex> lock(g_say);
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// Returning the exit status lets a caller report and set exit_code in one statement.
int usage_error(const std::string& message) {
  say(std::string(kProgram) + ": " + message + "\nTry '" + kProgram +
      " --help' for more information.\n");
  return 2;
}

// Options are handled in the order given and the first one that ends the run wins: "--help
// --jobs=0" prints the help, while "--jobs=0 --help" is a usage error. A repeated option with a
// value keeps the last one. getopt_long works through global variables, so this belongs on one
// thread. On success exit_code is left untouched.
bool parse_options(int argc, char** argv, Options& o, int& exit_code) {
  // getopt_long's own messages name argv[0]; the tool's name reads better than a path.
  std::vector<char*> args(argv, argv + argc);
  // getopt_long wants writable char pointers, so the name is copied into a string that lives as
  // long as the loop does.
  std::string name = kProgram;
  // argv may be empty, in which case there is no slot to replace.
  if (!args.empty()) args[0] = name.data();
  // Restores the null pointer that ends argv, which the copy of argc entries left out.
  args.push_back(nullptr);
  // Starts the scan at the first argument, even if getopt was used before in this process.
  optind = 1;
  // Keeps getopt's own messages on; the default case below relies on them and adds only the hint.
  opterr = 1;
  long number = 0;
  for (;;) {
    // A colon after a letter in the option string means that it takes a value, found in optarg.
    // The last argument is null because the returned code is enough to tell the long options
    // apart.
    const int c = getopt_long(argc, args.data(), "o:j:f:nrqvhV", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'o':
        // Giving the directory is what selects batch mode. An empty name is accepted here and
        // refused after the loop.
        o.batch = true;
        o.out_dir = optarg;
        break;
      case 'j':
        if (!parse_number(optarg, 1, 1024, number)) {
          exit_code = usage_error("invalid number of jobs: '" + std::string(optarg) +
                                  "' (1 to 1024)");
          return false;
        }
        // The range check has bounded the number to 1 to 1024, so the cast loses nothing.
        o.jobs = static_cast<unsigned>(number);
        break;
      case kMaxMemory:
        if (!parse_size(optarg, o.memory)) {
          exit_code = usage_error("invalid memory size: '" + std::string(optarg) +
                                  "' (a positive number of bytes, or with K, M or G)");
          return false;
        }
        break;
      case kQuality:
        if (!parse_number(optarg, 1, 100, number)) {
          exit_code = usage_error("invalid JPEG quality: '" + std::string(optarg) +
                                  "' (1 to 100)");
          return false;
        }
        o.convert.quality = static_cast<int>(number);
        // Recorded apart from the value, since "--quality=90" would otherwise look just like the
        // default of 90.
        o.convert.quality_given = true;
        break;
      case kSync:
        o.convert.sync = true;
        break;
      case 'f': {
        const auto f = codecs::format_for_name(optarg);
        // An unknown name and a format this build can only read get the same message, which lists
        // what can be written.
        if (!f || !codecs::format_writes(*f)) {
          exit_code = usage_error("invalid output format: '" + std::string(optarg) +
                                  "' (this build writes " + codecs::formats_written() + ")");
          return false;
        }
        o.convert.format = f;
        break;
      }
      case kStrip:
        o.convert.strip = true;
        break;
      case kAutoOrient:
        o.convert.auto_orient = true;
        break;
      case 'n':
        o.no_clobber = true;
        break;
      case 'r':
        o.recursive = true;
        break;
      case kBarrel:
      case kCenter:
      case kRadius:
      case kFilter:
      case kOutside: {
        std::string error;
        if (!parse_shape_option(c, optarg, o.convert.shape, error)) {
          exit_code = usage_error(error);
          return false;
        }
        break;
      }
      case 'q':
        o.quiet = true;
        break;
      case 'v':
        o.verbose = true;
        break;
      case 'h':
        std::fputs(help_text().c_str(), stdout);
        // Text sitting in the stdio buffer may fail to reach a full disk only at the flush, so the
        // flush is part of the result; ferror also catches an earlier failure in fputs. Either one
        // gives exit status 1.
        exit_code = std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        // False means that the run is over, not that it failed: exit_code carries the 0 or 1.
        return false;
      case 'V':
        std::fputs(version_text().c_str(), stdout);
        exit_code = std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        return false;
      default:  // getopt_long has said what was wrong
        say(std::string("Try '") + kProgram + " --help' for more information.\n");
        // The same status as usage_error, which is not called because it would print a second
        // message.
        exit_code = 2;
        return false;
    }
  }
  // getopt_long has moved the operands to the end of its copy.
  for (int i = optind; i < argc; ++i) o.files.emplace_back(args[static_cast<std::size_t>(i)]);

  // Tested before the operands are counted. Otherwise "-r DIR OUT" would pass as an ordinary run
  // with two files.
  if (o.recursive && !o.batch) {
    exit_code = usage_error("-r needs -o DIR to write the tree into");
    return false;
  }
  if (o.batch) {
    // Reached with -o "" or a bare "--output-dir=".
    if (o.out_dir.empty()) {
      exit_code = usage_error("the output directory must not be empty");
      return false;
    }
    if (o.files.empty()) {
      exit_code = usage_error("no INPUT files given");
      return false;
    }
    // In a batch every operand is an input, and a single one is enough.
    return true;
  }
  // Without -o the two operands are INPUT and OUTPUT, in that order, so any other count is an
  // error; the message depends on whether there are too few or too many.
  if (o.files.size() != 2) {
    exit_code = usage_error(o.files.size() < 2 ? "missing INPUT or OUTPUT"
                                               : "too many files (use -o DIR for several)");
    return false;
  }
  return true;
}

}  // namespace quindra::cli
