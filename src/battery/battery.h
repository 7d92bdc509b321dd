// The power-source probe: on battery or not, and the battery's charge, read
// from the Linux power-supply files through `cat`. Never fails; keeps no
// state, so calls from several threads may run at once.
#pragma once

#include <cstdint>

namespace quorvex::battery {

struct Reading {
  bool on_battery = false;
  int64_t percent = -1;  // as read, not clamped; -1 when unknown

  bool operator==(const Reading&) const = default;
};

// What cannot be found out reads as mains power with charge -1.
Reading Get();

}  // namespace quorvex::battery
