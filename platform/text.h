// Bytes from outside (a script, a command line, a device's name) as text that is safe to put on
// a terminal: no control byte reaches it raw, and nothing of unbounded length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pc {

// Every byte below 0x20 and from 0x7F up written \xHH, with upper-case digits; so are the bytes
// of `backslashed`, as a backslash and the byte itself (a string literal passes its quote and
// the backslash here).
std::string escape_bytes(std::string_view bytes, std::string_view backslashed = {});

// How much of a name from outside (a path, an option's value) messages show.
inline constexpr std::size_t kMostShownName = 256;

// The text escaped as above and the backslash as \\, as a string literal writes it but for the
// quote, cut to at most `most` characters, with "..." behind when it was cut.
std::string printable(std::string_view text, std::size_t most);

}  // namespace pc
