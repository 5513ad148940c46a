// The fuzz targets' own reading of the number text, written apart from the
// library's reader so that the two can be held against each other.
//
// A number: an optional "+" or "-", then digits with at most one point and at
// least one digit, then an exponent only when "e" or "E", an optional sign and
// at least one digit follow. Numbers are separated by runs of the six
// space-class bytes; a number ends at the first byte that cannot continue it
// and the next read starts right there. The value is what the C library's
// strtod makes of exactly the matched text (the fuzz processes never change
// the locale).
//
// An input item (the numbers of the set files and the weights file) is read
// more strictly: an "e" or "E" behind the number, with or without a sign,
// but with no digit after it, leaves no number at all ("1e+" is not "1"); a
// number must be followed by a space-class byte or the end of the text
// ("1.5.5", "1-1" and "0,5" are no numbers); and a value that rounds to
// infinity is not read either.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sanitizer/common_interface_defs.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace fuzzref {

inline bool space(unsigned char c) {
  return c == 9 || c == 10 || c == 11 || c == 12 || c == 13 || c == 32;
}

inline bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// A cursor over the text.
struct TEXT {
  const unsigned char* p;
  size_t n;
  size_t at = 0;
};

enum class GOT { NUMBER, END, BAD };

// Skips the space class, then matches one number (with item, one input
// item): its value in *x.
inline GOT next(TEXT* t, double* x, bool item = false) {
  while (t->at < t->n && space(t->p[t->at])) t->at++;
  if (t->at == t->n) return GOT::END;
  size_t i = t->at;
  auto peek = [&](size_t k) -> int { return k < t->n ? t->p[k] : -1; };
  if (peek(i) == '+' || peek(i) == '-') i++;
  size_t intdigits = 0, fracdigits = 0;
  while (peek(i) >= 0 && digit(static_cast<unsigned char>(peek(i)))) i++, intdigits++;
  if (peek(i) == '.') {
    size_t j = i + 1;
    while (peek(j) >= 0 && digit(static_cast<unsigned char>(peek(j)))) j++, fracdigits++;
    if (intdigits + fracdigits > 0) i = j;
  }
  if (intdigits + fracdigits == 0) return GOT::BAD;
  if (peek(i) == 'e' || peek(i) == 'E') {
    size_t j = i + 1;
    if (peek(j) == '+' || peek(j) == '-') j++;
    if (peek(j) >= 0 && digit(static_cast<unsigned char>(peek(j)))) {
      while (peek(j) >= 0 && digit(static_cast<unsigned char>(peek(j)))) j++;
      i = j;
    } else if (item) {
      return GOT::BAD;  // a dangling exponent
    }
  }
  if (item && peek(i) >= 0 && !space(static_cast<unsigned char>(peek(i)))) return GOT::BAD;
  std::string text(reinterpret_cast<const char*>(t->p) + t->at, i - t->at);
  double v = std::strtod(text.c_str(), nullptr);
  if (item && std::isinf(v)) return GOT::BAD;
  *x = v;
  t->at = i;
  return GOT::NUMBER;
}

// True when only the space class is left.
inline bool onlyspace(TEXT* t) {
  while (t->at < t->n && space(t->p[t->at])) t->at++;
  return t->at == t->n;
}

// Reads up to count numbers (input items with item); returns how many were
// read before the first failure (count when all were there).
inline size_t numbers(TEXT* t, size_t count, std::vector<double>* out, bool item = false) {
  out->clear();
  for (size_t i = 0; i < count; i++) {
    double x = 0.0;
    if (next(t, &x, item) != GOT::NUMBER) return i;
    out->push_back(x);
  }
  return count;
}

// Bit-for-bit equality: tells 0.0 from -0.0.
inline bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Stops the fuzzer with a finding: libFuzzer reports the crash and keeps the
// input. The summary goes to the sanitizers' report stream, which stays open
// when the run closes the target's standard error (-close_fd_mask).
[[noreturn]] inline void fail(const char* what) {
  std::string summary = std::string("property violated: ") + what;
  std::fprintf(stderr, "%s\n", summary.c_str());
  __sanitizer_report_error_summary(summary.c_str());
  std::abort();
}

// A descriptor holding a copy of the bytes, positioned at their start, so the
// descriptor reader (with its refills) sees the same text as the memory one.
inline int memsource(const uint8_t* data, size_t n) {
  int fd = memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create");
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, data + done, n - done);
    if (w <= 0) fail("write to memfd");
    done += static_cast<size_t>(w);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) fail("lseek");
  return fd;
}

}  // namespace fuzzref
