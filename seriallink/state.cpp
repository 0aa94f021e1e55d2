/*
 * Holds the link's one static state and its procedure table entries.
 */
#include <memory>

#include "seriallink/link_state.h"
#include "seriallink/seriallink.h"

namespace seriallink {

LinkState link;
char checksum_text[3];

void reset_link_state() {
  // The const com_port_table rules out assigning a fresh LinkState, so the object is destroyed and
  // rebuilt in place.
  std::destroy_at(&link);
  std::construct_at(&link);
}

void register_procedures(rt::SymbolTable& table) {
  table.add("RS_INIT", RS_INIT);
  table.add("RS_SEND", RS_SEND);
  table.add("RS_DONE", RS_DONE);
  table.add("TIMEOUT", TIMEOUT);
  table.add("CHECKSUM", CHECKSUM);
  table.add("RS_COUNT", RS_COUNT);
  table.add("RS_RECV", RS_RECV);
  table.add("RS_POLL", RS_POLL);
}

}  // namespace seriallink
