// The fiscal printer serial link: the native procedures that the application calls by name
// through the run time. Each takes its parameters and posts its one result through the Extend
// System.
//
//   RS_INIT(port, irq)  opens COM1 to COM4 at 9600 bit/s 8N1 on the given IRQ line     -> NIL
//   TIMEOUT(ticks)      sets the time-out of each later send and read, in BIOS ticks  -> NIL
//   RS_SEND(text)       sends the text up to its first zero byte under XON/XOFF        -> .T./.F.
//   CHECKSUM(frame)     the frame's check code: two upper-case hexadecimal digits     -> "9F"
//   RS_COUNT()          how many received bytes are waiting                           -> 0..4095
//   RS_RECV()           the next received byte, waiting up to the time-out            -> 0..255, -1
//   RS_POLL()           the next received byte if one is waiting                      -> 0..255, -1
//   RS_DONE()           closes the port and gives back the interrupt vectors          -> NIL
#pragma once

#include "platform/runtime.h"

namespace seriallink {

void RS_INIT();
void RS_SEND();
void RS_DONE();
void TIMEOUT();
void CHECKSUM();
void RS_COUNT();
void RS_RECV();
void RS_POLL();

// Enters the eight procedures in a symbol table under their names.
void register_procedures(rt::SymbolTable& table);

// Puts the link's state back as it is when the program is loaded: what a freshly booted PC,
// loading the program anew, finds.
void reset_link_state();

}  // namespace seriallink
