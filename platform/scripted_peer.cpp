/*
 * Plays a far end that sends bytes on command and keeps what the PC sent; it must be attached to a
 * line first, or sending throws.
 */
#include "platform/scripted_peer.h"

#include "platform/code.h"

namespace pc {

Uart& ScriptedPeer::uart() const {
  if (uart_ == nullptr) throw CpuFault("the scripted peer hangs on no line");
  return *uart_;
}

void ScriptedPeer::send(std::string_view bytes) { uart().send_from_far_end(bytes); }

void ScriptedPeer::send_at(Time start, std::string_view bytes) { uart().send_from_far_end(bytes, start); }

std::string ScriptedPeer::received_bytes() const {
  std::string out;
  out.reserve(received_.size());
  for (const Received& r : received_) out.push_back(static_cast<char>(r.byte));
  return out;
}

}  // namespace pc
