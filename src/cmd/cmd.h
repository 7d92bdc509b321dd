// The program's command line: runs the command tree once on the process
// arguments. Called once, from main's thread.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace quorvex::cmd {

// Runs the command that args (without the program name) name and returns
// the exit status: 0, or 1 after "Error: " with the message and the usage
// text on err. Some commands end the process themselves (the coding-tool
// launcher with the tool's status).
int Execute(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace quorvex::cmd
