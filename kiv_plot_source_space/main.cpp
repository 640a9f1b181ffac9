// kiv_plot_source_space: a picture of a source space for checking it at a
// glance: MRI slices with the grid points and the bounding surface's
// outline, or the three projections of a discrete source space. Console
// output goes to stderr (the --help listing to stdout); the exit status is
// 0 after a picture was written, --help or --version, 1 otherwise.
#include <cstdio>
#include <string>
#include <vector>

#include "base/version.h"
#include "err/errors.h"
#include "kiv/io/output_file.h"
#include "kiv/plot/picture.h"
#include "kiv/plot/plot.h"
#include "kiv_plot_source_space/plot_args.h"

namespace {

int fail() {
  err_print_error();
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  const char* name = argc > 0 && argv[0] ? argv[0] : "kiv_plot_source_space";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  kivPlotRequest s;
  switch (parse_plot_args(args, s)) {
  case PlotArgs::Version:
    print_program_version(name, __DATE__, __TIME__);
    return 0;
  case PlotArgs::Help:
    plot_usage(stdout, name, s);
    return 0;
  case PlotArgs::Failed:
    return fail();
  case PlotArgs::Run:
    break;
  }
  kiv_output_remove_on_signals();
  const int status = kiv_plot_source_space(&s) == 0 ? 0 : fail();
  release_drawing_caches();
  return status;
}
