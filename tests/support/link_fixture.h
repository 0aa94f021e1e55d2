// The test bench: a freshly booted emulated PC with the link program loaded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"
#include "platform/runtime.h"
#include "platform/scripted_peer.h"
#include "seriallink/link_state.h"
#include "seriallink/seriallink.h"
#include "support/booted_pc.h"

namespace rt {
void PrintTo(const Item& item, std::ostream* os);  // how gtest shows an item
}

namespace test {

// Parameter and result items, as the run time builds them.
rt::Item N(double value);
rt::Item S(std::string bytes);  // stored length is the string's length: zero bytes stay in
rt::Item L(bool value);
rt::Item D(int year, int month, int day);
inline const rt::Item NIL = rt::Item::nil();

std::string describe(const rt::Item& item);

// A fresh PC (timer phase and time limit from `options`), the link state as at program start,
// a scripted peer on COM1's line and the eight procedures in the symbol table.
class LinkTest : public ::testing::Test {
 protected:
  explicit LinkTest(pc::MachineOptions options = {});

  rt::Item call(std::string_view name, std::vector<rt::Item> parameters = {});
  void open(int port = 1, int irq = 4);  // RS_INIT(port, irq), checked to give NIL

  pc::Machine& machine() { return pc_.machine; }
  seriallink::LinkState& link() { return seriallink::link; }
  pc::Uart& com1() { return pc_.machine.com(1); }

  BootedPc pc_;
  pc::ScriptedPeer& peer = pc_.peer;
  rt::SymbolTable& procedures = pc_.procedures;
};

}  // namespace test
