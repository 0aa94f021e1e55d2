// A freshly booted PC with the link program loaded: the link's state as at program start, a
// scripted peer on COM1's line and the eight procedures in a symbol table. Header-only and free of
// the test framework, so that the tests, the benchmarks and the fuzz target all start from it.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "platform/machine.h"
#include "platform/runtime.h"
#include "platform/scripted_peer.h"
#include "seriallink/link_state.h"
#include "seriallink/seriallink.h"

namespace test {

struct BootedPc {
  pc::ScriptedPeer peer;  // declared first: outlives the machine whose line it hangs on
  pc::Machine machine;
  rt::SymbolTable procedures;

  explicit BootedPc(pc::MachineOptions options = {}) : machine(options) {
    seriallink::reset_link_state();
    machine.com(1).attach(&peer);
    seriallink::register_procedures(procedures);
  }
  BootedPc(const BootedPc&) = delete;
  BootedPc& operator=(const BootedPc&) = delete;

  rt::Item call(std::string_view name, std::vector<rt::Item> parameters = {}) {
    return procedures.call(name, std::move(parameters));
  }
};

}  // namespace test
