// Program entry: runs the command line once and ends the process.
#include <iostream>
#include <string>
#include <vector>

#include "app/run.h"
#include "cmd/cmd.h"
#include "debug/debug.h"

int main(int argc, char** argv) {
  quorvex::debug::initLevel();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = quorvex::cmd::Execute(args, std::cin, std::cout, std::cerr);
  // Service threads of the application may still run: no static object may
  // be destroyed under them, so the process ends here, at once.
  quorvex::app::ExitProcess(status);
}
