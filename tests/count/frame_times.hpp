#pragma once
// The frame time the counting tests start from: an hour after the clock's
// epoch, so times a few seconds before it stay valid.
#include <chrono>

#include "count/line_crossing.hpp"

inline const FrameClock::time_point kT0 = FrameClock::time_point{} + std::chrono::hours(1);
