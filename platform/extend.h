// The run time's Extend System as native procedures see it: parameters are read by number
// (counted from 1), and the procedure posts its one result before it returns.
#pragma once

#include <cstdint>

namespace rt {

// The parameter's text, zero-terminated, valid until the procedure returns; nullptr when the
// parameter is missing or is not a character string.
const char* _parc(int n);

// The parameter as a 16-bit integer: its integer part (cut toward zero), reduced to the low
// 16 bits of its two's complement. 0 when it is missing or is not a number, and for infinities
// and NaN, which have no integer part.
std::int16_t _parni(int n);

void _retc(const char* text);   // a copy of the text up to its first zero byte
void _retni(std::int16_t n);    // the integer, sign-extended
void _retl(std::int16_t flag);  // a logical: true when non-zero
void _ret();                    // NIL

}  // namespace rt
