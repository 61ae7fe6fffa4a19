// The exported entry: paths in, one fixed line out, a result code back.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <utility>

#include "export/QuindraBMPFishEye.h"
#include "export/path.hpp"
#include "export/result.hpp"
#include "pipeline/pipeline.hpp"

namespace {

using quindra::Error;
using quindra::Status;

constexpr std::int32_t kInputFailed = QUINDRA_BMPFISHEYE_INPUT_FAILED;

std::int32_t report(const char* line, std::int32_t result) {
  // The line is the whole message: no format conversion, and flushed so that it is not
  // lost or reordered when the host's standard output is a pipe.
  std::fputs(line, stdout);
  std::fflush(stdout);
  return result;
}

std::int32_t report(const Error& err) {
  const quindra::CallResult r = quindra::call_result(err.status);
  return report(r.line, r.code);
}

const std::uint16_t* units(const QuindraPathChar* p) {
  static_assert(sizeof(QuindraPathChar) == sizeof(std::uint16_t));
  return reinterpret_cast<const std::uint16_t*>(p);
}

Error run(const QuindraPathChar* inputPath, const QuindraPathChar* outputPath) {
  quindra::NativePath input;
  if (inputPath == nullptr || !quindra::native_path_from_utf16(units(inputPath), input)) {
    Error e = quindra::make_error(Status::cannot_open_input);
    e.sys = inputPath == nullptr ? EINVAL : EILSEQ;
    return e;
  }
  Error err;
  std::unique_ptr<quindra::ByteSource> source = quindra::open_input_file(input, err);
  if (!source) return err;
  // The output path is not even looked at until the input has been read: a host may
  // pass anything there with an input that cannot be opened.
  return quindra::fisheye(std::move(source), [outputPath](Error& e) -> std::unique_ptr<quindra::ByteSink> {
    quindra::NativePath output;
    if (outputPath == nullptr || !quindra::native_path_from_utf16(units(outputPath), output)) {
      e = quindra::make_error(Status::cannot_open_output);
      e.sys = outputPath == nullptr ? EINVAL : EILSEQ;
      return nullptr;
    }
    return quindra::open_output_file(output, e);
  });
}

}  // namespace

extern "C" QUINDRA_BMPFISHEYE_API std::int32_t QUINDRA_BMPFISHEYE_CALL
BMPFishEye(const QuindraPathChar* inputPath, const QuindraPathChar* outputPath) {
  // Nothing may cross the C boundary; an escaping exception can only mean memory ran out
  // while reading or while opening the output, both before anything was written.
  try {
    return report(run(inputPath, outputPath));
  } catch (...) {
    return report("Failed to read input file.\n", kInputFailed);
  }
}
