#include "opt/opt.h"

#include <cstdio>
#include <cstring>

#include "base/exitstatus.h"

const OPTKEY optkeys[OPT_NKEYS] = {
    {OPT_INPUT, "-i="},        {OPT_OUTPUT, "-o="},     {OPT_NHIDDEN, "-hh="},
    {OPT_HIDDEN, "-h="},       {OPT_FTRAIN, "-ftrain="}, {OPT_SAMP, "-samp="},
    {OPT_FDUMPIN, "-fdumpin="}, {OPT_FDUMP, "-fdump="},  {OPT_FRECOG, "-frecog="},
    {OPT_FOUT, "-fout="},      {OPT_ERR, "-err="},      {OPT_TORERR, "-torerr="},
    {OPT_REPORT, "-r="},       {OPT_TDUMP, "-tdump="},  {OPT_TIME, "-t"},
    {OPT_WPLUS, "-w+="},       {OPT_WMINUS, "-w-="},    {OPT_COMMENT, "//"},
};

void (*optexit)(int status) = baseexit;

namespace {

// Walk state: the arguments, the index of the last argument taken, the open
// response file and the line buffer its texts are read into.
int wargc = 0;
char** wargv = nullptr;
int wpos = 0;
FILE* rsp = nullptr;
char line[OPT_VALUESIZE];
const char* current = "";
bool done = false;  // set when the walk was ended by a failed response file

bool isspaceclass(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Copies at most OPT_TEXTMAX characters of src into dst and terminates it.
void copytext(char* dst, const char* src) {
  size_t n = strnlen(src, OPT_TEXTMAX);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// Ends the walk on a response file that failed to open or to read.
void rspfail() {
  std::fprintf(stderr, "%s\n", OPT_RSPFAILS);
  done = true;
  current = "";
  optexit(EXIT_RSPFILE);
}

// Reads the next piece of the open response file into line: at most
// OPT_TEXTMAX bytes, ending after a line feed or at the end of the file, then
// removes the space class and closes up. As with a C string, the text ends at
// a NUL byte. Returns the length of what is left; *end is set when the end of
// the file was met. A read error ends the walk through rspfail().
size_t rspread(bool* end) {
  size_t got = 0;   // bytes read
  size_t kept = 0;  // bytes kept in line, never more than got
  bool cut = false;  // a NUL byte was read: the rest of the piece is dropped
  *end = false;
  while (got < OPT_TEXTMAX) {
    int c = std::getc(rsp);
    if (c == EOF) {
      if (std::ferror(rsp)) {
        std::fclose(rsp);
        rsp = nullptr;
        rspfail();
        return 0;
      }
      *end = true;
      break;
    }
    ++got;
    if (c == '\0') cut = true;
    if (!cut && !isspaceclass(static_cast<unsigned char>(c))) line[kept++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  line[kept] = '\0';
  return kept;
}

}  // namespace

void optinit(int argc, char** argv) {
  if (rsp) std::fclose(rsp);
  rsp = nullptr;
  wargc = argc;
  wargv = argv;
  wpos = 0;
  current = "";
  done = false;
}

int16_t optmatch(const char* text, char* value) {
  for (const OPTKEY& key : optkeys) {
    size_t n = std::strlen(key.keyword);
    if (std::strncmp(text, key.keyword, n) == 0) {
      copytext(value, text + n);
      return key.code;
    }
  }
  copytext(value, text);
  return OPT_UNKNOWN;
}

int16_t optnext(char* value) {
  for (;;) {
    if (done) return OPT_END;
    if (rsp) {
      bool end = false;
      size_t n;
      do {
        n = rspread(&end);
        if (done) return OPT_END;
      } while (n == 0 && !end);
      if (n > 0) {
        current = line;
        return optmatch(line, value);
      }
      std::fclose(rsp);
      rsp = nullptr;
    }
    if (wpos + 1 >= wargc) {
      current = "";
      return OPT_END;
    }
    ++wpos;
    const char* arg = wargv[wpos];
    if (arg[0] == '@') {
      rsp = std::fopen(arg + 1, "r");
      if (!rsp) {
        rspfail();
        return OPT_END;
      }
      continue;
    }
    current = arg;
    if (strnlen(arg, OPT_TEXTMAX + 1) > OPT_TEXTMAX) return OPT_TOOLONG;
    return optmatch(arg, value);
  }
}

const char* optcurrent() { return current; }

const char* optrefusal(int16_t code) {
  switch (code) {
    case OPT_UNKNOWN: return "unknown command";
    case OPT_TOOLONG: return "argument too long";
    default: return nullptr;
  }
}
