// quindra-fisheye: the fisheye effect from the command line.
#include <malloc.h>

#include "batch.hpp"
#include "options.hpp"
#include "signals.hpp"
#include "system_limits.hpp"

int main(int argc, char** argv) {
  using namespace quindra::cli;
  ensure_standard_descriptors();
  // Image-sized blocks go straight back to the system when freed. Otherwise the
  // allocator raises this threshold after the first such block and keeps every freed
  // image in the arena of the thread that used it: a batch would hold one image per
  // thread long after the memory bound let only one run.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  limit_thread_overhead();
  install_signal_handlers();
  map_inputs();
  Options options;
  int exit_code = 0;
  if (!parse_options(argc, argv, options, exit_code)) return exit_code;
  if (options.batch) return run_batch(options);
  return run_single(options);
}
