// Option value conversions shared by both programs: the value text that
// optnext() leaves behind a keyword, read as a number or copied as a text.
//
// Every conversion first skips the space class (tab, line feed, vertical tab,
// form feed, carriage return, blank) and then reads the longest prefix that
// fits its syntax; whatever follows is not examined, and a text without a
// number gives 0. None of them fails.
#pragma once

#include <cstdint>

// An optional "+" or "-", then decimal digits, formed in 32 bits with
// wrap-around; the low 16 bits taken as signed ("70000" gives 4464).
int16_t optint16(const char* text);

// The same decimal integer, all 32 bits (wrap-around, as signed).
int32_t optint32(const char* text);

// A decimal floating-point number: an optional sign, digits with an optional
// point, an optional exponent ("e" or "E", an optional sign, digits). Read by
// the same reader as every number file of the programs, so values round the
// same way everywhere; no "inf", "nan" or hex.
double optdouble(const char* text);

// Copies at most 127 characters of text into field (128 characters) and
// terminates it.
void opttext(char* field, const char* text);
