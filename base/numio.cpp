#include "base/numio.h"

#include <cerrno>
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

// Scans the number syntax in [s, e): [sign] digits with at most one point
// (at least one digit) [(e|E) [sign] digits]. Returns the length of the
// number, 0 when the text does not begin one. *open is set when the scan ran
// into e, where more bytes could still change the outcome.
size_t scannumber(const char* s, const char* e, bool* open) {
  const char* p = s;
  *open = true;
  if (p == e) return 0;
  if (*p == '+' || *p == '-') ++p;
  size_t digits = 0;
  while (p != e && isdigitchar(static_cast<unsigned char>(*p))) ++p, ++digits;
  if (p != e && *p == '.') {
    ++p;
    while (p != e && isdigitchar(static_cast<unsigned char>(*p))) ++p, ++digits;
  }
  if (p == e) return digits ? static_cast<size_t>(p - s) : 0;
  *open = false;
  if (digits == 0) return 0;
  if (*p == 'e' || *p == 'E') {
    // The exponent belongs to the number only when it has a digit; otherwise
    // the number ends before the "e", as strtod reads it.
    const char* q = p + 1;
    if (q != e && (*q == '+' || *q == '-')) ++q;
    if (q == e) {
      *open = true;
    } else if (isdigitchar(static_cast<unsigned char>(*q))) {
      while (q != e && isdigitchar(static_cast<unsigned char>(*q))) ++q;
      *open = q == e;
      p = q;
    }
  }
  return static_cast<size_t>(p - s);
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
// double, where it gives infinity on overflow and zero or the correctly
// rounded subnormal on underflow.
double strtodc(const char* first, size_t n) {
  static locale_t cloc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  std::string text(first, n);
  if (cloc) return strtod_l(text.c_str(), nullptr, cloc);
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

int nnopenread(const char* name) {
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
  if (r->pos == r->len) return NUM_END;
  // Scan what the buffer holds; only a scan that runs into the end of the
  // buffer needs more of the source (rare: once per chunk), and is then
  // repeated over the longer text. refill keeps the unread bytes.
  bool open = false;
  size_t n = scannumber(r->buf + r->pos, r->buf + r->len, &open);
  while (open && refill(r)) n = scannumber(r->buf + r->pos, r->buf + r->len, &open);
  if (r->ioerr) return NUM_IOERR;
  if (n == 0) return NUM_BAD;
  const char* first = r->buf + r->pos;
  const char* last = first + n;
  bool negative = *first == '-';
  if (*first == '+' || *first == '-') ++first;  // from_chars takes no "+"
  double v = 0.0;
  if (fastdecimal(first, last, &v)) {
    *x = negative ? -v : v;
    r->pos += n;
    return NUM_OK;
  }
  std::from_chars_result res = std::from_chars(first, last, v, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    v = strtodc(first, static_cast<size_t>(last - first));
  } else if (res.ec != std::errc() || res.ptr != last) {
    return NUM_BAD;  // cannot happen for text that passed the scan
  }
  // Rounding to nearest is symmetric, so negating the magnitude gives what
  // converting the signed text gives (including -0.0 for "-0").
  *x = negative ? -v : v;
  r->pos += n;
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
