// The PC hardware the link programs: the 8250/16450 UART's registers and the first 8259.
#pragma once

#include <cstdint>

namespace seriallink::hw {

// UART registers, relative to the port's base address.
inline constexpr std::uint16_t kReceiverBuffer = 0;      // read, divisor latch access off
inline constexpr std::uint16_t kTransmitterHolding = 0;  // write, divisor latch access off
inline constexpr std::uint16_t kDivisorLatchLow = 0;     // divisor latch access on
inline constexpr std::uint16_t kDivisorLatchHigh = 1;    // divisor latch access on
inline constexpr std::uint16_t kInterruptEnable = 1;
inline constexpr std::uint16_t kLineControl = 3;
inline constexpr std::uint16_t kModemControl = 4;
inline constexpr std::uint16_t kLineStatus = 5;

inline constexpr std::uint8_t kLineControlDivisorLatch = 0x80;
inline constexpr std::uint8_t kLineControl8N1 = 0x03;  // 8 data bits, no parity, 1 stop bit
inline constexpr std::uint8_t kDivisor9600High = 0x00;
inline constexpr std::uint8_t kDivisor9600Low = 0x0C;    // 1.8432 MHz / (16 x 12) = 9600 bit/s
inline constexpr std::uint8_t kModemControlOut2 = 0x08;  // gates the UART's IRQ onto the bus
inline constexpr std::uint8_t kInterruptReceivedData = 0x01;
inline constexpr std::uint8_t kInterruptsOff = 0x00;
inline constexpr std::uint8_t kLineStatusTransmitterEmpty = 0x20;  // holding register can take a byte
inline constexpr std::uint8_t kLineStatusAllSent = 0x40;           // holding and shift registers both empty

// The characters in the holding and the shift register take 2,083 µs to go out at 9600 bit/s 8N1,
// and one read of an ISA port takes about 1 µs: so many reads of the line status cover them.
inline constexpr std::uint16_t kMostDrainReads = 2084;

// First interrupt controller.
inline constexpr std::uint16_t kPicCommand = 0x20;
inline constexpr std::uint16_t kPicMask = 0x21;
inline constexpr std::uint8_t kEndOfInterrupt = 0x20;  // non-specific
inline constexpr std::uint8_t kFirstIrqVector = 0x08;  // IRQ 0 to 7 arrive on vectors 08h to 0Fh
inline constexpr std::uint8_t kIrqLineBits = 0x07;     // the first controller's eight lines
inline constexpr std::uint8_t kTimerIrqLine = 0;       // the timer chip, whose tick drives INT 1Ch

inline constexpr std::uint8_t kTimerTickVector = 0x1C;  // called by the BIOS at every timer tick

inline constexpr std::uint8_t kNul = 0x00;  // sent once at each opening

// Flow control from the printer.
inline constexpr std::uint8_t kXon = 0x11;
inline constexpr std::uint8_t kXoff = 0x13;

}  // namespace seriallink::hw
