// Putting a new executable in place of the running one and removing the
// backup an in-place update leaves beside it. No state and no logging:
// failures come back as results. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace quorvex::app {

// Removes "<resolved path of the running executable>.old"; reports nothing.
void CleanupOldBinary();
// The same for a given executable path (symbolic links are resolved first);
// nothing is removed when the path cannot be resolved.
void cleanupOldBinaryOf(const std::string& exe_path);

// True when a new file can be created in the directory that holds path
// (the working directory for a bare name). The probe file is removed.
bool isDirWritable(const std::string& path);

// Copies src onto dst: dst is created with mode 0755 (less the umask) or
// truncated, keeping its own mode. The final close's error is reported.
platform::Status copyFile(const std::string& src, const std::string& dst);

// The word in single quotes for a POSIX shell; each ' inside as '"'"'.
std::string shellEscape(std::string_view word);

// Installs src over dst with mode 755 as administrator and removes dst.old,
// through escalateLinux.
platform::Status privilegedInstall(const std::string& src, const std::string& dst);

// Runs `sh -c command` through pkexec (output discarded); when that is
// missing or does not succeed, through sudo on the terminal. Only the sudo
// run's failure is reported. Blocks until the program ends.
platform::Status escalateLinux(const std::string& command);

}  // namespace quorvex::app
