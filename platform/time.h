// The emulated PC's clock.
//
// One unit of machine time is 1 / 68,727,283,200 s: the least common multiple of the timer chip's
// 1,193,182 Hz input clock and the UART's 115,200 Hz baud-rate base, so that a timer tick and a bit
// on the serial line are both a whole number of units and no rounding ever accumulates. A signed
// 64-bit count lasts about 4.25 years of machine time; the machine stops a week before that, at
// kEndOfTime.
#pragma once

#include <cstdint>
#include <string>

namespace pc {

using Time = std::int64_t;

inline constexpr Time kClockHz = 68'727'283'200;
inline constexpr Time kTimerInputClock = kClockHz / 1'193'182;  // one clock of the 8253/8254
inline constexpr Time kBaudClock = kClockHz / 115'200;          // one bit at divisor 1
inline constexpr Time kTickPeriod = 65'536 * kTimerInputClock;  // 54.925 ms between BIOS ticks
inline constexpr Time kMicrosecond = kClockHz / 1'000'000;      // rounded down: 1 µs less 0.28 units
inline constexpr Time kMillisecond = kClockHz / 1'000;
inline constexpr Time kNever = INT64_MAX;
inline constexpr Time kWeek = 7 * 24 * 3'600 * kClockHz;
// The last time the machine may reach. Whatever is added to a time it has reached (a frame at the
// slowest divisor, under 7 s; a script's longest wait, about 15 hours) stays far below kNever.
inline constexpr Time kEndOfTime = kNever - kWeek;

static_assert(kTimerInputClock * 1'193'182 == kClockHz);
static_assert(kBaudClock * 115'200 == kClockHz);

// Whole seconds and nanoseconds, for traces and messages: "12.345678901".
std::string format_time(Time t);

// Time as a double number of seconds, for figures.
inline double seconds(Time t) { return static_cast<double>(t) / static_cast<double>(kClockHz); }

}  // namespace pc
