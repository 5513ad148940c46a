#include "checker/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "app/memcheck.h"
#include "app/shape.h"
#include "base/numio.h"
#include "base/outfile.h"
#include "nn/nnerror.h"
#include "opt/opt.h"
#include "opt/optvalue.h"

namespace {

// ---------------------------------------------------------------------------
// The settings both programs take from the options, as they take them.
// ---------------------------------------------------------------------------
struct SETTINGS {
  SHAPE shape;
  bool shapebad = false;  // a shape option was refused: the shape is not the one meant
  bool ftraingiven = false;
  bool frecoggiven = false;
  char ftrain[OPT_VALUESIZE] = "";
  char fdump[OPT_VALUESIZE] = APP_FDUMPDEFAULT;
  char fdumpin[OPT_VALUESIZE] = "";
  char frecog[OPT_VALUESIZE] = "";
  char fout[OPT_VALUESIZE] = APP_FOUTDEFAULT;
};

// ---------------------------------------------------------------------------
// The report: every problem is one line at once; each program's verdict is
// the first problem it meets.
// ---------------------------------------------------------------------------
struct REPORT {
  int checked = 0;       // CHECK_TRAINER | CHECK_RECOGNIZER
  int status[3] = {};    // per program (index 1, 2): the status it would end with
  std::string why[3];    // ... and the message it would end with
  bool stopped[3] = {};
  std::string waits[3];  // an output that is a FIFO: the program waits for its reader
};

const char* const PROGNAMES[3] = {"", "zolvane", "zolvish"};

// Writes one problem line and records it for progs, the programs it stops,
// with the status and the message each would end with (the first problem a
// program meets is its verdict).
void problem(REPORT* rep, int progs, int status, const std::string& why, const std::string& line) {
  std::printf("%s\n", line.c_str());
  for (int p : {CHECK_TRAINER, CHECK_RECOGNIZER}) {
    if (!(progs & p) || rep->stopped[p]) continue;
    rep->stopped[p] = true;
    rep->status[p] = status;
    rep->why[p] = why;
  }
}

// A problem the programs meet as a fatal error of the table: recorded with
// that code's status and message.
void errproblem(REPORT* rep, int progs, int16_t code, const std::string& line) {
  problem(rep, progs, nnerrstatus(code), nnerrmessage(code), line);
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The text of a token for a report line: control bytes, quotes, backslashes
// and bytes above 0x7e as \xNN, cut to 40 bytes with "..." behind.
std::string checkquote(const char* text, size_t n) {
  constexpr size_t SHOWN = 40;
  std::string out;
  for (size_t i = 0; i < n && i < SHOWN; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') out += format("\\x%02x", c);
    else out += static_cast<char>(c);
  }
  if (n > SHOWN) out += "...";
  return out;
}

// The shape as "4-8-3": inputs, hidden layers, outputs.
std::string shapetext(const SHAPE& s) {
  std::string t = std::to_string(s.ninput);
  for (int i = 0; i < s.nhidden; ++i) t += "-" + std::to_string(s.hidden[i]);
  return t + "-" + std::to_string(s.noutput);
}

// ---------------------------------------------------------------------------
// Options, through the programs' own reader.
// ---------------------------------------------------------------------------

// Reads a response file to its end as the option reader does; false with
// errno set when it cannot be opened or read.
bool rspreadable(const char* name) {
  FILE* f = std::fopen(name, "r");
  if (f == nullptr) return false;
  while (std::getc(f) != EOF) {
  }
  bool ok = !std::ferror(f);
  int e = errno;
  std::fclose(f);
  errno = e;
  return ok;
}

// The option reader ends the walk here instead of the process; the failing
// file is reported by its name beforehand.
void walkends(int) {}

void optionproblem(REPORT* rep, int16_t code, const char* text) {
  const std::string quoted = checkquote(text, std::strlen(text));
  if (code == NNERR_IOFIRST)
    errproblem(
        rep, CHECK_TRAINER | CHECK_RECOGNIZER, code,
        format("option \"%s\": comes before -i= and -o= with sizes above 0", quoted.c_str()));
  else
    errproblem(
        rep, CHECK_TRAINER | CHECK_RECOGNIZER, code,
        format("option \"%s\": more than %d hidden layers", quoted.c_str(), SHAPE_HIDDENMAX));
}

// An option the reader refuses stops both programs, with the name they give
// it as the message.
void refusedoption(REPORT* rep, int16_t code, const char* what, const char* text) {
  const std::string quoted = checkquote(text, std::strlen(text));
  problem(rep, CHECK_TRAINER | CHECK_RECOGNIZER, EXIT_BADOPTION, what,
          code == OPT_UNKNOWN
              ? format("option \"%s\": not an option of zolvane or zolvish", quoted.c_str())
              : format("option \"%s\": longer than %zu characters", quoted.c_str(), OPT_TEXTMAX));
}

void applyoption(REPORT* rep, SETTINGS* s, int16_t code, const char* value) {
  int16_t refused;
  if (appshapetake(&s->shape, code, value, &refused)) {
    if (refused >= 0) {
      s->shapebad = true;
      optionproblem(rep, refused, optcurrent());
    }
    return;
  }
  switch (code) {
    case OPT_FTRAIN:
      opttext(s->ftrain, value);
      s->ftraingiven = true;
      break;
    case OPT_FDUMP: opttext(s->fdump, value); break;
    case OPT_FDUMPIN: opttext(s->fdumpin, value); break;
    case OPT_FRECOG:
      opttext(s->frecog, value);
      s->frecoggiven = true;
      break;
    case OPT_FOUT: opttext(s->fout, value); break;
    default: break;  // values that cannot stop a run
  }
}

// Walks the options up to the first response file that cannot be read
// (which the programs stop at, status 1), and reports that file; false then,
// as the options behind it are not known.
bool readoptions(REPORT* rep, int argc, char** argv, SETTINGS* s) {
  int upto = argc;
  int err = 0;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] == '@' && !rspreadable(argv[i] + 1)) {
      upto = i;
      err = errno;
      break;
    }
  optexit = walkends;
  optinit(upto, argv);
  optwalk([rep, s](int16_t code, const char* value) { applyoption(rep, s, code, value); },
          [rep](int16_t code, const char* what, const char* text) {
            refusedoption(rep, code, what, text);
          });
  if (upto == argc) return true;
  problem(rep, CHECK_TRAINER | CHECK_RECOGNIZER, EXIT_RSPFILE, OPT_RSPFAILS,
          format("%s: cannot open: %s", argv[upto] + 1, std::strerror(err)));
  return false;
}

// ---------------------------------------------------------------------------
// The shape.
// ---------------------------------------------------------------------------

// The sizes construction refuses (a size of 0 or below: malloc error).
bool checksizes(REPORT* rep, const SETTINGS& s) {
  const SHAPE& sh = s.shape;
  const int both = CHECK_TRAINER | CHECK_RECOGNIZER;
  bool ok = true;
  if (int16_t code = appshapefinalcode(sh); code >= 0) {
    errproblem(rep, both, code,
               format("shape: %d hidden layers announced (-hh=), %d sizes given (-h=)", sh.nhidden,
                      sh.hgiven));
    ok = false;
  }
  if (sh.ninput < 1) {
    errproblem(rep, both, NNERR_MALLOC,
               format("shape: the input size is %d (-i= missing or below 1)", sh.ninput));
    ok = false;
  }
  if (sh.noutput < 1) {
    errproblem(rep, both, NNERR_MALLOC,
               format("shape: the output size is %d (-o= missing or below 1)", sh.noutput));
    ok = false;
  }
  if (sh.nhidden < 0) {
    errproblem(rep, both, NNERR_MALLOC,
               format("shape: %d hidden layers (-hh= below 0)", sh.nhidden));
    ok = false;
  }
  for (int i = 0; i < sh.nhidden && i < sh.hgiven; ++i)
    if (sh.hidden[i] < 1) {
      errproblem(rep, both, NNERR_MALLOC,
                 format("shape: hidden layer %d has size %d (-h= below 1)", i + 1, sh.hidden[i]));
      ok = false;
    }
  return ok && !s.shapebad;
}

// Weights and biases of the shape: per layer, units x (inputs + 1).
uint64_t weightcount(const SHAPE& s) {
  uint64_t total = 0;
  int64_t before = s.ninput;
  for (int l = 0; l <= s.nhidden; ++l) {
    int64_t units = l < s.nhidden ? s.hidden[l] : s.noutput;
    total += static_cast<uint64_t>(units) * static_cast<uint64_t>(before + 1);
    before = units;
  }
  return total;
}

// ---------------------------------------------------------------------------
// Number files, through the programs' reader.
// ---------------------------------------------------------------------------

// What reading a file found.
struct NUMBERS {
  uint64_t read = 0;     // numbers met (refused ones included)
  uint64_t refused = 0;  // of them not numbers, or too large
  bool ioerr = false;
};

// Reads up to want numbers (all of them: want = UINT64_MAX) as the programs
// read them, listing each one refused with its line and its place on the
// line, then reading on behind it.
NUMBERS readnumbers(REPORT* rep, const char* name, int fd, uint64_t want, int prog, int16_t code) {
  NUMBERS got;
  NUMREADER r;
  if (!basereaderfd(&r, fd)) {
    got.ioerr = true;
    return got;
  }
  basereadertrack(&r);
  uint64_t lastline = 0, onthisline = 0;
  while (got.read < want) {
    uint64_t line = basereadline(&r);
    double x = 0.0;
    NUMSTATUS st = basereaditem(&r, &x);
    if (st == NUM_END) break;
    if (st == NUM_IOERR) {
      got.ioerr = true;
      break;
    }
    if (line != lastline) onthisline = 0;
    lastline = line;
    ++onthisline;
    ++got.read;
    if (st == NUM_OK) continue;
    char token[64];
    size_t n = basereadtoken(&r, token, sizeof token);
    if (++got.refused > CHECK_SHOWN) continue;
    errproblem(
        rep, prog, code,
        format("%s: line %llu, number %llu: \"%s\" %s", name, static_cast<unsigned long long>(line),
               static_cast<unsigned long long>(onthisline), checkquote(token, n).c_str(),
               st == NUM_RANGE ? "is too large for a double" : "is not a number"));
  }
  if (got.refused > CHECK_SHOWN)
    errproblem(rep, prog, code,
               format("%s: %llu more numbers refused", name,
                      static_cast<unsigned long long>(got.refused - CHECK_SHOWN)));
  basereaderfree(&r);
  return got;
}

// Opens a file as the programs open theirs; -1 with a line naming why.
int openfile(REPORT* rep, const char* name, int progs, int16_t code) {
  int fd = baseopenread(name);
  if (fd < 0)
    errproblem(rep, progs, code, format("%s: cannot open: %s", name, std::strerror(errno)));
  return fd;
}

// A training or recognition set: samp patterns of per numbers each.
void checkset(REPORT* rep, const char* name, int fd, int prog, int16_t samp, int per,
              int16_t readcode) {
  const uint64_t want = static_cast<uint64_t>(samp) * static_cast<uint64_t>(per);
  NUMBERS got = readnumbers(rep, name, fd, want, prog, NNERR_INPUT);
  if (got.ioerr) {
    errproblem(rep, prog, readcode, format("%s: cannot read: %s", name, std::strerror(errno)));
    return;
  }
  if (got.read < want)
    errproblem(rep, prog, NNERR_INPUT,
               format("%s: %llu of %d patterns (%llu numbers, %d a pattern)", name,
                      static_cast<unsigned long long>(got.read / static_cast<uint64_t>(per)), samp,
                      static_cast<unsigned long long>(got.read), per));
}

// A weights file for the shape: exactly its weights and biases, nothing else.
void checkweights(REPORT* rep, const char* name, int fd, const SETTINGS& s, int prog) {
  NUMBERS got = readnumbers(rep, name, fd, UINT64_MAX, prog, NNERR_DUMPFILE);
  if (got.ioerr) {
    errproblem(rep, prog, NNERR_DUMPFILE,
               format("%s: cannot read: %s", name, std::strerror(errno)));
    return;
  }
  const uint64_t want = weightcount(s.shape);
  if (got.read != want)
    errproblem(rep, prog, NNERR_DUMPFILE,
               format("%s: holds %llu numbers, the %s shape needs %llu", name,
                      static_cast<unsigned long long>(got.read), shapetext(s.shape).c_str(),
                      static_cast<unsigned long long>(want)));
}

// One of a run's inputs, as a message names it ("training set").
struct INPUT {
  const char* name;
  const char* what;
};

// An output target: none of the run's inputs, in the order given, then the
// writer's own pre-start check.
void checkoutput(REPORT* rep, const char* name, std::initializer_list<INPUT> inputs, int prog) {
  for (const INPUT& in : inputs)
    if (baseoutisinput(name, in.name)) {
      errproblem(
          rep, prog, NNERR_OUTFILE,
          format("%s: is the %s %s, which writing it would destroy", name, in.what, in.name));
      return;
    }
  errno = 0;
  if (!baseoutprobe(name))
    errproblem(rep, prog, NNERR_OUTFILE,
               format("%s: cannot be written: %s", name,
                      name[0] == '\0' ? "empty name" : std::strerror(errno)));
  else if (baseoutwaitsreader(name))
    rep->waits[prog] = name;
}

// ---------------------------------------------------------------------------
// The two runs, each in its program's order.
// ---------------------------------------------------------------------------

// The program's own memory check for its shape (train: the trainer's).
void checkmemory(REPORT* rep, const SHAPE& sh, bool train, int prog) {
  if (!appmemfits(sh, train, train))
    errproblem(rep, prog, NNERR_MALLOC,
               format("shape %s with %d patterns: more memory than is free", shapetext(sh).c_str(),
                      sh.samp));
}

void checktrainer(REPORT* rep, const SETTINGS& s, bool shapeok) {
  const int T = CHECK_TRAINER;
  const SHAPE& sh = s.shape;
  if (shapeok) checkmemory(rep, sh, true, T);
  int fd = -1;
  if (s.ftrain[0] == '\0')
    errproblem(rep, T, NNERR_TRAINFILE, "-ftrain=: no training set named");
  else
    fd = openfile(rep, s.ftrain, T, NNERR_TRAINFILE);
  if (sh.samp < 1)
    errproblem(rep, T, NNERR_NOPATTERN,
               format("-samp=%d: no training pattern (missing or below 1)", sh.samp));
  if (fd >= 0 && sh.samp >= 1 && sh.ninput >= 1 && sh.noutput >= 1)
    checkset(rep, s.ftrain, fd, T, sh.samp, sh.ninput + sh.noutput, NNERR_TRAINFILE);
  if (fd >= 0) close(fd);
  if (s.fdumpin[0] != '\0') {
    // A file not there yet starts the training from the initial weights.
    int in = baseopenread(s.fdumpin);
    if (in < 0 && errno != ENOENT)
      errproblem(rep, T, NNERR_DUMPFILE,
                 format("%s: cannot open: %s", s.fdumpin, std::strerror(errno)));
    if (in >= 0 && shapeok) checkweights(rep, s.fdumpin, in, s, T);
    if (in >= 0) close(in);
  }
  checkoutput(rep, s.fdump, {{s.ftrain, "training set"}}, T);
}

void checkrecognizer(REPORT* rep, const SETTINGS& s, bool shapeok) {
  const int R = CHECK_RECOGNIZER;
  const SHAPE& sh = s.shape;
  if (shapeok) checkmemory(rep, sh, false, R);
  // Where the trainer is checked too, it writes the weights file first.
  if (!(rep->checked & CHECK_TRAINER)) {
    int in = openfile(rep, s.fdump, R, NNERR_DUMPFILE);
    if (in >= 0 && shapeok) checkweights(rep, s.fdump, in, s, R);
    if (in >= 0) close(in);
  }
  int fd = -1;
  if (s.frecog[0] == '\0')
    errproblem(rep, R, NNERR_RECOGFILE, "-frecog=: no recognition set named");
  else
    fd = openfile(rep, s.frecog, R, NNERR_RECOGFILE);
  if (fd >= 0 && sh.samp >= 1 && sh.ninput >= 1)
    checkset(rep, s.frecog, fd, R, sh.samp, sh.ninput, NNERR_RECOGFILE);
  if (fd >= 0) close(fd);
  checkoutput(rep, s.fout, {{s.fdump, "weights file"}, {s.frecog, "recognition set"}}, R);
}

}  // namespace

int checkrun(int programs, int argc, char** argv) {
  REPORT report;
  SETTINGS s;
  const bool known = readoptions(&report, argc, argv, &s);
  report.checked = programs != 0 ? programs
                   : s.ftraingiven || s.frecoggiven
                       ? (s.ftraingiven ? CHECK_TRAINER : 0) | (s.frecoggiven ? CHECK_RECOGNIZER : 0)
                       : CHECK_TRAINER | CHECK_RECOGNIZER;
  if (known) {
    const bool shapeok = checksizes(&report, s);
    if (report.checked & CHECK_TRAINER) checktrainer(&report, s, shapeok);
    if (report.checked & CHECK_RECOGNIZER) checkrecognizer(&report, s, shapeok);
  }
  bool allrun = true;
  for (int p : {CHECK_TRAINER, CHECK_RECOGNIZER}) {
    if (!(report.checked & p)) continue;
    if (report.stopped[p]) {
      allrun = false;
      std::printf("%s would stop with status %d (%s)\n", PROGNAMES[p], report.status[p],
                  report.why[p].c_str());
    } else if (!report.waits[p].empty()) {
      std::printf("%s would run, and wait for a reader of the FIFO %s\n", PROGNAMES[p],
                  report.waits[p].c_str());
    } else {
      std::printf("%s would run\n", PROGNAMES[p]);
    }
  }
  return allrun ? EXIT_CHECK_RUNS : EXIT_CHECK_PROBLEM;
}
