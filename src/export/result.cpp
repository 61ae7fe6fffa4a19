#include "export/result.hpp"

#include "export/QuindraBMPFishEye.h"

namespace quindra {

CallResult call_result(Status status) {
  switch (status) {
    case Status::ok:
      return {QUINDRA_BMPFISHEYE_OK, "Fisheye effect applied and saved to output.bmp\n"};
    case Status::cannot_open_input:
      return {QUINDRA_BMPFISHEYE_INPUT_FAILED, "Failed to open input file.\n"};
    case Status::cannot_open_output:
      return {QUINDRA_BMPFISHEYE_OUTPUT_FAILED, "Failed to open output file.\n"};
    case Status::cannot_write:
      return {QUINDRA_BMPFISHEYE_OUTPUT_FAILED, "Failed to write output file.\n"};
    default:
      return {QUINDRA_BMPFISHEYE_INPUT_FAILED, "Failed to read input file.\n"};
  }
}

}  // namespace quindra
