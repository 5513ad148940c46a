#include "base/numio.h"

#include <cerrno>
#include <cmath>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

size_t basereadchunk = 65536;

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
  r->track = false;
  r->line = 1;
  r->linepos = 0;
}

// With tracking: counts the line ends from linepos up to end.
void countlines(NUMREADER* r, size_t end) {
  for (size_t i = r->linepos; i < end; ++i) r->line += r->buf[i] == '\n';
  r->linepos = end;
}

bool readeralloc(NUMREADER* r) {
  size_t cap = basereadchunk < 1 ? 1 : basereadchunk;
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
    if (r->track) {
      countlines(r, r->pos);
      r->linepos = 0;
    }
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
  size_t chunk = basereadchunk < 1 ? 1 : basereadchunk;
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

// The number syntax as a scanner that can stop at the end of the bytes at
// hand and go on from there once more bytes have come, so that a number is
// scanned once however many refills it spans (linear in its length). It
// takes the longest prefix of a number, as "%lf" does ("1e+" is taken
// whole, and is then not a complete number), and notes the longest complete
// number within it ("1").
enum SCANSTATE : unsigned char {
  SC_START,  // nothing yet
  SC_SIGN,   // a sign
  SC_INT,    // digits (complete)
  SC_POINT,  // a point with no digit before it
  SC_FRAC,   // digits with a point (complete)
  SC_E,      // the "e" or "E" after a digit
  SC_ESIGN,  // the exponent's sign
  SC_EXP,    // exponent digits (complete)
  SC_STOP,   // the byte met cannot continue the number
};

struct SCAN {
  SCANSTATE state = SC_START;
  size_t n = 0;        // bytes taken
  size_t good = 0;     // bytes of the longest complete number among them
  bool ended = false;  // a byte that cannot continue the number was met
};

inline bool complete(SCANSTATE s) { return s == SC_INT || s == SC_FRAC || s == SC_EXP; }

// The state after byte c; SC_STOP when c cannot continue the number.
inline SCANSTATE scanstep(SCANSTATE s, unsigned char c) {
  const bool digit = isdigitchar(c), sign = c == '+' || c == '-', e = c == 'e' || c == 'E';
  switch (s) {
    case SC_START:
    case SC_SIGN:
      if (digit) return SC_INT;
      if (c == '.') return SC_POINT;
      return s == SC_START && sign ? SC_SIGN : SC_STOP;
    case SC_INT:
    case SC_FRAC:
      if (digit) return s;
      if (e) return SC_E;
      return s == SC_INT && c == '.' ? SC_FRAC : SC_STOP;
    case SC_POINT: return digit ? SC_FRAC : SC_STOP;
    case SC_E:
    case SC_ESIGN:
      if (digit) return SC_EXP;
      return s == SC_E && sign ? SC_ESIGN : SC_STOP;
    case SC_EXP: return digit ? SC_EXP : SC_STOP;
    case SC_STOP: break;
  }
  return SC_STOP;
}

// The common start of a number, in the bytes at hand: [sign] digits [point
// digits], scanned with short loops. Leaves the state reached and where.
void scanfast(SCAN* sc, const char* s, const char* e) {
  const char* p = s;
  if (p != e && (*p == '+' || *p == '-')) ++p;
  const char* d = p;
  while (p != e && isdigitchar(static_cast<unsigned char>(*p))) ++p;
  SCANSTATE st = p != d ? SC_INT : p != s ? SC_SIGN : SC_START;
  if (p != e && *p == '.') {
    ++p;
    const char* f = p;
    while (p != e && isdigitchar(static_cast<unsigned char>(*p))) ++p;
    st = st == SC_INT || p != f ? SC_FRAC : SC_POINT;
  }
  sc->state = st;
  sc->n = static_cast<size_t>(p - s);
  if (complete(st)) sc->good = sc->n;
}

// Goes on scanning the number that starts at s, from sc->n up to e. Runs of
// digits in a complete state take the short loop.
void scanmore(SCAN* sc, const char* s, const char* e) {
  if (sc->n == 0) scanfast(sc, s, e);
  const char* p = s + sc->n;
  for (;;) {
    if (complete(sc->state)) {
      while (p != e && isdigitchar(static_cast<unsigned char>(*p))) ++p;
      sc->good = static_cast<size_t>(p - s);
    }
    if (p == e) break;
    SCANSTATE next = scanstep(sc->state, static_cast<unsigned char>(*p));
    if (next == SC_STOP) {
      sc->ended = true;
      break;
    }
    sc->state = next;
    ++p;
  }
  sc->n = static_cast<size_t>(p - s);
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

// The common case of the files the programs write ("0.123456"): at most 15
// digits, no exponent. The digits form an integer m < 10^15 < 2^53 and the
// decimals d <= 15, so m and 10^d are exact doubles and one correctly rounded
// division gives the correctly rounded value, the same as strtod. False for
// any other text, which from_chars then converts.
bool fastdecimal(const char* first, const char* last, double* v) {
  static constexpr double pow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  if (last - first > 16) return false;
  uint64_t m = 0;
  int digits = 0;
  int decimals = -1;  // -1: no point met yet
  for (const char* p = first; p != last; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (isdigitchar(c)) {
      m = m * 10 + (c - '0');
      ++digits;
      if (decimals >= 0) ++decimals;
    } else if (c == '.') {
      decimals = 0;
    } else {
      return false;  // an exponent
    }
  }
  if (digits > 15) return false;
  double value = static_cast<double>(m);
  if (decimals > 0) value /= pow10[decimals];
  *v = value;
  return true;
}

// strtod without the locale: used for the numbers outside the range of a
// double, where it gives infinity on overflow and zero on underflow.
double strtodc(const char* first, size_t n) {
  static locale_t cloc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  std::string text(first, n);
  if (cloc) return strtod_l(text.c_str(), nullptr, cloc);
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

int baseopenread(const char* name) {
  if (name[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

bool basereaderfd(NUMREADER* r, int fd) {
  readerinit(r);
  r->fd = fd;
  return readeralloc(r);
}

bool basereaderstream(NUMREADER* r, FILE* stream) {
  readerinit(r);
  int fd = fileno(stream);
  if (fd >= 0) r->fd = fd;
  else r->stream = stream;
  return readeralloc(r);
}

void basereadermem(NUMREADER* r, const char* data, size_t len) {
  readerinit(r);
  r->buf = const_cast<char*>(data);  // never written: a memory source is never refilled
  r->cap = len;
  r->len = len;
  r->eof = true;
}

void basereaderfree(NUMREADER* r) {
  if (r->owned) std::free(r->buf);
  r->buf = nullptr;
  r->cap = r->len = r->pos = 0;
  r->owned = false;
}

namespace {

// Skips white space and scans the longest prefix of a number.
NUMSTATUS scannext(NUMREADER* r, SCAN* sc) {
  if (!skipspace(r)) return NUM_IOERR;
  if (r->pos == r->len) return NUM_END;
  // Scan what the buffer holds; only a scan that runs into the end of the
  // buffer needs more of the source, and then goes on where it stopped.
  // refill keeps the unread bytes, so offsets from pos stay valid.
  scanmore(sc, r->buf + r->pos, r->buf + r->len);
  while (!sc->ended && refill(r)) scanmore(sc, r->buf + r->pos, r->buf + r->len);
  return r->ioerr ? NUM_IOERR : NUM_OK;
}

// Converts the n bytes at first, a complete number, correctly rounded.
double convert(const char* first, size_t n) {
  const char* last = first + n;
  bool negative = *first == '-';
  if (*first == '+' || *first == '-') ++first;  // from_chars takes no "+"
  double v = 0.0;
  if (!fastdecimal(first, last, &v)) {
    std::from_chars_result res = std::from_chars(first, last, v, std::chars_format::general);
    // from_chars gives up on the results 0 and infinity (and nothing else:
    // the text passed the scan); strtod gives them with their sign.
    if (res.ec != std::errc()) v = strtodc(first, static_cast<size_t>(last - first));
  }
  // Rounding to nearest is symmetric, so negating the magnitude gives what
  // converting the signed text gives (including -0.0 for "-0").
  return negative ? -v : v;
}

}  // namespace

NUMSTATUS basereadnumber(NUMREADER* r, double* x) {
  SCAN sc;
  if (NUMSTATUS s = scannext(r, &sc); s != NUM_OK) return s;
  if (sc.good == 0) return NUM_BAD;
  *x = convert(r->buf + r->pos, sc.good);
  r->pos += sc.good;
  return NUM_OK;
}

NUMSTATUS basereaditem(NUMREADER* r, double* x) {
  SCAN sc;
  if (NUMSTATUS s = scannext(r, &sc); s != NUM_OK) return s;
  if (sc.good == 0 || sc.good != sc.n) return NUM_BAD;
  // The byte that stopped the scan is still in the buffer; it must be white
  // space: "1.5.5", "1-1", "0,5", "0x1p3" are not two numbers or one.
  if (sc.ended && !isspaceclass(static_cast<unsigned char>(r->buf[r->pos + sc.n]))) return NUM_BAD;
  double v = convert(r->buf + r->pos, sc.n);
  if (std::isinf(v)) return NUM_RANGE;
  *x = v;
  r->pos += sc.n;
  return NUM_OK;
}

void basereadertrack(NUMREADER* r) {
  r->track = true;
  r->line = 1;
  r->linepos = r->pos;
}

uint64_t basereadline(NUMREADER* r) {
  skipspace(r);
  countlines(r, r->pos);
  return r->line;
}

size_t basereadtoken(NUMREADER* r, char* out, size_t max) {
  size_t n = 0;
  for (;;) {
    while (r->pos < r->len && !isspaceclass(static_cast<unsigned char>(r->buf[r->pos]))) {
      if (n + 1 < max) out[n] = r->buf[r->pos];
      ++n;
      ++r->pos;
    }
    if (r->pos < r->len || !refill(r)) break;
  }
  if (max > 0) out[n + 1 < max ? n : max - 1] = '\0';
  return n;
}

bool basereadonlyspace(NUMREADER* r) {
  if (!skipspace(r)) return false;
  return r->pos >= r->len && !r->ioerr;
}

size_t baseformat(double x, char* out) {
  std::to_chars_result res = std::to_chars(out, out + NUMTEXT_MAX, x, std::chars_format::fixed, 6);
  if (res.ec != std::errc()) {
    // Cannot happen: the longest "%f" text of a double is 317 bytes.
    int n = std::snprintf(out, NUMTEXT_MAX, "%f", x);
    return n < 0 ? 0 : static_cast<size_t>(n);
  }
  return static_cast<size_t>(res.ptr - out);
}

bool basewritenumber(FILE* stream, double x, const char* suffix) {
  char text[NUMTEXT_MAX + 16];
  size_t n = baseformat(x, text);
  size_t s = std::strlen(suffix);
  if (s <= sizeof text - n) {
    std::memcpy(text + n, suffix, s);
    return std::fwrite(text, 1, n + s, stream) == n + s;
  }
  return std::fwrite(text, 1, n, stream) == n && std::fputs(suffix, stream) >= 0;
}
