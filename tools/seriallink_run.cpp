// A first driver of the emulated PC: opens COM1, sends a checksummed frame to a scripted far end
// that answers, reads the answer and closes the port.
#include <cstdio>

#include "platform/machine.h"
#include "platform/scripted_peer.h"
#include "seriallink/seriallink.h"

int main() {
  pc::Machine machine;
  pc::ScriptedPeer printer;
  machine.com(1).attach(&printer);
  rt::SymbolTable procedures;
  seriallink::register_procedures(procedures);

  procedures.call("RS_INIT", {rt::Item::number(1), rt::Item::number(4)});
  const std::string frame = "\x1bP1#e";
  const std::string code = procedures.call("CHECKSUM", {rt::Item::character(frame)}).as_character();
  const bool sent = procedures.call("RS_SEND", {rt::Item::character(frame + code + "\x1b\\")}).as_logical();
  printer.send("OK");
  machine.run_ticks(1);
  const double waiting = procedures.call("RS_COUNT").as_number();
  procedures.call("RS_DONE");
  std::printf("CHECKSUM -> \"%s\", RS_SEND -> %s, RS_COUNT -> %g, printer got %zu bytes\n", code.c_str(),
              sent ? ".T." : ".F.", waiting, printer.received().size());
  return 0;
}
