// quindra-fisheye: the fisheye effect from the command line.
#include "batch.hpp"
#include "options.hpp"
#include "signals.hpp"
#include "system_limits.hpp"

int main(int argc, char** argv) {
  using namespace quindra::cli;
  ensure_standard_descriptors();
  install_signal_handlers();
  Options options;
  int exit_code = 0;
  if (!parse_options(argc, argv, options, exit_code)) return exit_code;
  if (options.batch) return run_batch(options);
  return run_single(options.files[0], options.files[1], options.convert);
}
