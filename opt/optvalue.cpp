#include "opt/optvalue.h"

#include <cstring>

#include "base/numio.h"
#include "opt/opt.h"

namespace {

const char* skipspace(const char* s) {
  while (*s == ' ' || (*s >= 9 && *s <= 13)) ++s;
  return s;
}

// The decimal integer of text in 32 bits. Unsigned arithmetic wraps by
// definition, so any number of digits is safe; negation is 0 - u.
uint32_t optuint32(const char* text) {
  const char* s = skipspace(text);
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  uint32_t u = 0;
  for (; *s >= '0' && *s <= '9'; ++s) u = u * 10u + static_cast<uint32_t>(*s - '0');
  return neg ? 0u - u : u;
}

}  // namespace

int16_t optint16(const char* text) {
  return static_cast<int16_t>(static_cast<uint16_t>(optuint32(text) & 0xffffu));
}

int32_t optint32(const char* text) { return static_cast<int32_t>(optuint32(text)); }

double optdouble(const char* text) {
  const char* s = skipspace(text);
  NUMREADER r;
  basereadermem(&r, s, std::strlen(s));
  double x = 0.0;
  if (basereadnumber(&r, &x) != NUM_OK) x = 0.0;
  basereaderfree(&r);
  return x;
}

void opttext(char* field, const char* text) {
  size_t n = strnlen(text, OPT_TEXTMAX);
  std::memcpy(field, text, n);
  field[n] = '\0';
}
