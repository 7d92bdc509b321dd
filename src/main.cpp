// Program entry.
#include <cstdio>

#include "build_config.h"

int main() {
  std::printf("quorvex %s\n", quorvex::build::kVersion);
  return 0;
}
