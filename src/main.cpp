// Program entry: runs the command line once and ends the process.
#include <malloc.h>
#include <sys/resource.h>

#include <iostream>
#include <string>
#include <vector>

#include "app/run.h"
#include "cmd/cmd.h"
#include "debug/debug.h"

int main(int argc, char** argv) {
  // Every connection to the proxy and the dashboard holds a descriptor; the
  // usual soft limit of 1024 is far below what the hard limit allows.
  if (rlimit nofile{}; ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  // Large buffers (request bodies, answers collected whole) are mapped and
  // given back when freed. glibc would otherwise raise this threshold with
  // every such buffer freed, up to 32 MiB, and keep the freed ones in its
  // heaps: memory after a burst of large requests would follow the worst
  // fragmentation rather than the byte budgets that bound what is held.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  quorvex::debug::initLevel();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = quorvex::cmd::Execute(args, std::cin, std::cout, std::cerr);
  // Service threads of the application may still run: no static object may
  // be destroyed under them, so the process ends here, at once.
  quorvex::app::ExitProcess(status);
}
