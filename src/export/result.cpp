#include "export/result.hpp"

#include "export/QuindraBMPFishEye.h"

namespace quindra {

// Every status is listed, with no default: a status added without its row here fails to
// compile (-Wswitch, an error in every build that checks), rather than silently becoming
// an input failure.
CallResult call_result(Status status) {
  constexpr std::int32_t ok = QUINDRA_BMPFISHEYE_OK;
  constexpr std::int32_t input = QUINDRA_BMPFISHEYE_INPUT_FAILED;
  constexpr std::int32_t output = QUINDRA_BMPFISHEYE_OUTPUT_FAILED;
  constexpr const char* kApplied = "Fisheye effect applied and saved to output.bmp\n";
  constexpr const char* kOpenInput = "Failed to open input file.\n";
  constexpr const char* kReadInput = "Failed to read input file.\n";
  constexpr const char* kOpenOutput = "Failed to open output file.\n";
  constexpr const char* kWriteOutput = "Failed to write output file.\n";
  switch (status) {
    case Status::ok:                 return {ok, kApplied};
    case Status::cannot_open_input:  return {input, kOpenInput};
    case Status::not_a_file:         return {input, kReadInput};
    case Status::short_header:       return {input, kReadInput};
    case Status::bad_dimension:      return {input, kReadInput};
    case Status::unsupported_depth:  return {input, kReadInput};
    case Status::too_large:          return {input, kReadInput};
    case Status::truncated:          return {input, kReadInput};
    case Status::out_of_memory:      return {input, kReadInput};
    case Status::read_failed:        return {input, kReadInput};
    case Status::cannot_open_output: return {output, kOpenOutput};
    case Status::cannot_write:       return {output, kWriteOutput};
  }
  // Only a value outside the enumeration gets here; it cannot be a success.
  return {input, kReadInput};
}

}  // namespace quindra
