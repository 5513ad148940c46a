#include "nn/numio.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>
#include <system_error>
#include <unistd.h>

size_t nnreadchunk = 65536;

namespace {

// The six space-class characters: blank, tab, line feed, vertical tab, form
// feed, carriage return. Independent of the locale.
inline bool isspaceclass(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline bool isdigitchar(unsigned char c) { return c >= '0' && c <= '9'; }

void readerinit(NUMREADER* r) {
  r->fd = -1;
  r->stream = nullptr;
  r->buf = nullptr;
  r->cap = 0;
  r->pos = 0;
  r->len = 0;
  r->eof = false;
  r->ioerr = false;
  r->owned = false;
}

bool readeralloc(NUMREADER* r) {
  size_t cap = nnreadchunk < 1 ? 1 : nnreadchunk;
  r->buf = static_cast<char*>(std::malloc(cap));
  if (!r->buf) return false;
  r->cap = cap;
  r->owned = true;
  return true;
}

// Brings at least one more byte into the buffer behind the bytes already
// there, keeping every unread byte (from pos on). The unread tail moves to the
// front first; when the tail fills the whole buffer (one over-long number),
// the buffer doubles. False at the end of the source, on a read error or when
// the buffer cannot grow; offsets relative to pos stay valid in every case.
bool refill(NUMREADER* r) {
  if (r->eof || r->ioerr || !r->owned) {
    r->eof = true;
    return false;
  }
  if (r->pos > 0) {
    size_t tail = r->len - r->pos;
    if (tail > 0) std::memmove(r->buf, r->buf + r->pos, tail);
    r->len = tail;
    r->pos = 0;
  }
  if (r->len == r->cap) {
    if (r->cap > SIZE_MAX / 2) {
      r->ioerr = true;
      return false;
    }
    char* grown = static_cast<char*>(std::realloc(r->buf, r->cap * 2));
    if (!grown) {
      r->ioerr = true;
      return false;
    }
    r->buf = grown;
    r->cap *= 2;
  }
  size_t want = r->cap - r->len;
  size_t chunk = nnreadchunk < 1 ? 1 : nnreadchunk;
  if (want > chunk) want = chunk;
  for (;;) {
    if (r->fd >= 0) {
      ssize_t got = ::read(r->fd, r->buf + r->len, want);
      if (got > 0) {
        r->len += static_cast<size_t>(got);
        return true;
      }
      if (got == 0) {
        r->eof = true;
        return false;
      }
      if (errno == EINTR) continue;
      r->ioerr = true;
      return false;
    }
    size_t got = std::fread(r->buf + r->len, 1, want, r->stream);
    if (got > 0) {
      r->len += got;
      return true;
    }
    if (std::ferror(r->stream)) r->ioerr = true;
    else r->eof = true;
    return false;
  }
}

// The byte at offset i behind pos, reading more of the source when needed;
// -1 when the source ends (or fails) before it.
inline int peek(NUMREADER* r, size_t i) {
  while (r->pos + i >= r->len)
    if (!refill(r)) return -1;
  return static_cast<unsigned char>(r->buf[r->pos + i]);
}

// Skips white space; the byte at pos is then the next one, or the source has
// ended. False only on a read error.
bool skipspace(NUMREADER* r) {
  for (;;) {
    while (r->pos < r->len) {
      if (!isspaceclass(static_cast<unsigned char>(r->buf[r->pos]))) return true;
      ++r->pos;
    }
    if (!refill(r)) return !r->ioerr;
  }
}

// strtod without the locale: used for the numbers outside the range of a
// double, where it gives infinity on overflow and zero or the correctly
// rounded subnormal on underflow.
double strtodc(const char* first, size_t n) {
  static locale_t cloc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  std::string text(first, n);
  if (cloc) return strtod_l(text.c_str(), nullptr, cloc);
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

bool nnreaderfd(NUMREADER* r, int fd) {
  readerinit(r);
  r->fd = fd;
  return readeralloc(r);
}

bool nnreaderstream(NUMREADER* r, FILE* stream) {
  readerinit(r);
  int fd = fileno(stream);
  if (fd >= 0) r->fd = fd;
  else r->stream = stream;
  return readeralloc(r);
}

void nnreadermem(NUMREADER* r, const char* data, size_t len) {
  readerinit(r);
  r->buf = const_cast<char*>(data);  // never written: a memory source is never refilled
  r->cap = len;
  r->len = len;
  r->eof = true;
}

void nnreaderfree(NUMREADER* r) {
  if (r->owned) std::free(r->buf);
  r->buf = nullptr;
  r->cap = r->len = r->pos = 0;
  r->owned = false;
}

NUMSTATUS nnreadnumber(NUMREADER* r, double* x) {
  if (!skipspace(r)) return NUM_IOERR;
  // Syntax, by hand: [sign] digits-with-at-most-one-point (>= 1 digit)
  // [(e|E) [sign] digits]. i counts bytes from pos; peek may move the buffer,
  // so the text is addressed only through pos + i.
  size_t i = 0;
  int c = peek(r, 0);
  if (c < 0) return r->ioerr ? NUM_IOERR : NUM_END;
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = peek(r, ++i);
  }
  size_t mantissa = i;  // first byte after the sign
  size_t digits = 0;
  bool point = false;
  for (;;) {
    if (c >= 0 && isdigitchar(static_cast<unsigned char>(c))) ++digits;
    else if (c == '.' && !point) point = true;
    else break;
    c = peek(r, ++i);
  }
  if (digits == 0) return r->ioerr ? NUM_IOERR : NUM_BAD;
  if (c == 'e' || c == 'E') {
    // The exponent belongs to the number only when it has a digit; otherwise
    // the number ends before the "e", as strtod reads it.
    size_t j = i + 1;
    int d = peek(r, j);
    if (d == '+' || d == '-') d = peek(r, ++j);
    if (d >= 0 && isdigitchar(static_cast<unsigned char>(d))) {
      do d = peek(r, ++j);
      while (d >= 0 && isdigitchar(static_cast<unsigned char>(d)));
      i = j;
    }
  }
  if (r->ioerr) return NUM_IOERR;
  const char* first = r->buf + r->pos + mantissa;
  const char* last = r->buf + r->pos + i;
  double v = 0.0;
  std::from_chars_result res = std::from_chars(first, last, v, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    v = strtodc(first, static_cast<size_t>(last - first));
  } else if (res.ec != std::errc() || res.ptr != last) {
    return NUM_BAD;  // cannot happen for text that passed the check above
  }
  // Rounding to nearest is symmetric, so negating the magnitude gives what
  // converting the signed text gives (including -0.0 for "-0").
  *x = negative ? -v : v;
  r->pos += i;
  return NUM_OK;
}

bool nnreadonlyspace(NUMREADER* r) {
  if (!skipspace(r)) return false;
  return r->pos >= r->len && !r->ioerr;
}

size_t nnformat(double x, char* out) {
  std::to_chars_result res = std::to_chars(out, out + NUMTEXT_MAX, x, std::chars_format::fixed, 6);
  if (res.ec != std::errc()) {
    // Cannot happen: the longest "%f" text of a double is 317 bytes.
    int n = std::snprintf(out, NUMTEXT_MAX, "%f", x);
    return n < 0 ? 0 : static_cast<size_t>(n);
  }
  return static_cast<size_t>(res.ptr - out);
}

bool nnwritenumber(FILE* stream, double x, const char* suffix) {
  char text[NUMTEXT_MAX + 16];
  size_t n = nnformat(x, text);
  size_t s = std::strlen(suffix);
  if (s <= sizeof text - n) {
    std::memcpy(text + n, suffix, s);
    return std::fwrite(text, 1, n + s, stream) == n + s;
  }
  return std::fwrite(text, 1, n, stream) == n && std::fputs(suffix, stream) >= 0;
}
