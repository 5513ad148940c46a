// Option reader: the command line and "@" response files as one sequence of
// option codes with their value texts, from one keyword table for both programs.
//
// optinit() records the arguments; each optnext() hands out the next option.
// A command-line argument is one option text, taken as it is. An argument
// "@name" opens the response file "name" and each of its lines becomes one
// option text: every space-class character (tab, line feed, vertical tab,
// form feed, carriage return, blank) is removed wherever it stands, lines that
// are left empty are skipped, and a line longer than 127 characters is read in
// pieces of 127, each its own option text. Response files do not nest: a line
// beginning with "@" is an ordinary (unknown) option text. At most one
// response file is open at a time; it is closed when it yields no further text
// and the walk goes on with the argument behind it.
//
// The reader refuses nothing itself: a text that matches no keyword comes back
// as OPT_UNKNOWN, an over-long argument as OPT_TOOLONG, and the caller reports
// them; optwalk() is the one walk that hands the options a program takes and
// those it refuses to the program's own functions. The one failure the reader
// handles is a response file that cannot be opened or read to its end:
// OPT_RSPFAILS and a line feed on standard error, then optexit(1).
//
// The walk state is process-wide; one walk per process, single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int16_t {
  OPT_END = -1,      // no options remain
  OPT_UNKNOWN = 0,   // the text matched no keyword
  OPT_INPUT = 1,     // "-i="
  OPT_OUTPUT = 2,    // "-o="
  OPT_NHIDDEN = 3,   // "-hh="
  OPT_HIDDEN = 4,    // "-h="
  OPT_FTRAIN = 5,    // "-ftrain="
  OPT_SAMP = 6,      // "-samp="
  OPT_FDUMP = 7,     // "-fdump="
  OPT_FDUMPIN = 8,   // "-fdumpin="
  OPT_FRECOG = 9,    // "-frecog="
  OPT_FOUT = 10,     // "-fout="
  OPT_ERR = 11,      // "-err="
  OPT_TORERR = 12,   // "-torerr="
  OPT_REPORT = 13,   // "-r="
  OPT_TIME = 14,     // "-t"
  OPT_TDUMP = 15,    // "-tdump="
  OPT_WPLUS = 16,    // "-w+="
  OPT_WMINUS = 17,   // "-w-="
  OPT_COMMENT = 18,  // "//"
  OPT_TOOLONG = 19,  // a command-line argument longer than OPT_TEXTMAX characters
};

// The line of a response file that cannot be opened or read to its end.
constexpr const char* OPT_RSPFAILS = "rsp file open fails";

// An option text holds at most 127 characters; value buffers hold 128.
constexpr size_t OPT_TEXTMAX = 127;
constexpr size_t OPT_VALUESIZE = OPT_TEXTMAX + 1;

struct OPTKEY {
  int16_t code;
  const char* keyword;
};

// The keyword table. Its row order decides the match: the first row whose
// keyword begins the text wins, so "-fdumpin=" stands above "-fdump=", and
// "-torerr=" and "-tdump=" above "-t", a prefix of both.
constexpr int OPT_NKEYS = 18;
extern const OPTKEY optkeys[OPT_NKEYS];

// Starts the walk over argv[1 .. argc-1] (argv[0] is never read), with no
// response file open. Called once per process before the first optnext(); a
// later call restarts the walk (closing a response file left open), which the
// tests use.
void optinit(int argc, char** argv);

// Takes the next option and returns its code. value (OPT_VALUESIZE bytes)
// receives the text behind the keyword for a keyword match, the whole text
// for OPT_UNKNOWN, and is left untouched for OPT_END and OPT_TOOLONG. After
// OPT_END every later call returns OPT_END again.
int16_t optnext(char* value);

// The keyword match: the code of the first row of optkeys whose keyword
// begins text (byte for byte, case-sensitive), with the rest of text in value;
// OPT_UNKNOWN with the whole text if no row matches. At most OPT_TEXTMAX
// characters are copied into value.
int16_t optmatch(const char* text, char* value);

// The whole option text most recently taken by optnext(): for OPT_TOOLONG the
// complete over-long argument. Empty before the first option and after
// OPT_END. Valid until the next optnext() or optinit().
const char* optcurrent();

// The name the programs give a text the reader refuses, in their lines and
// the checker's: "unknown command" for OPT_UNKNOWN, "argument too long" for
// OPT_TOOLONG; nullptr for every other code.
const char* optrefusal(int16_t code);

// Walks the options left in the walk optinit() started, to OPT_END, in their
// order: take(code, value) for each one the reader matched to a keyword
// (value as optnext() left it), refuse(code, what, text) for each it refused,
// with what = optrefusal(code) and text the whole option text (for OPT_TOOLONG
// the whole argument). A refuse that returns lets the walk go on.
template <class TAKE, class REFUSE>
void optwalk(TAKE&& take, REFUSE&& refuse) {
  char value[OPT_VALUESIZE];
  for (int16_t code; (code = optnext(value)) != OPT_END;) {
    if (const char* what = optrefusal(code))
      refuse(code, what, optcurrent());
    else
      take(code, static_cast<const char*>(value));
  }
}

// How the reader ends the process when a response file fails. Defaults to
// baseexit; a test or fuzz driver may replace it (if the replacement returns,
// the walk is over and optnext() returns OPT_END).
extern void (*optexit)(int status);
