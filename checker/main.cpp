// zolvane-check: says, without training, where a run of zolvane or zolvish
// with these arguments would stop, and why.
#include <cstdio>
#include <cstring>

#include "buildinfo.h"
#include "checker/check.h"
#include "nn/nnerror.h"

namespace {

// The exit statuses appear here as plain digits while main uses the EXIT_CHECK constants, so a
// change to either needs the other changed too.
const char* const USAGE =
    "Usage: zolvane-check [--help] [--version] [zolvane|zolvish] [OPTION]... [@FILE]...\n"
    "Checks a run of zolvane or zolvish without training: takes the same options\n"
    "and response files, reads the files they name as the programs read them, and\n"
    "reports every problem on a line of its own, naming the file, the line, the\n"
    "number and what was found; then whether each program would run.\n"
    "\n"
    "A program named first is the one checked. Otherwise zolvane is checked when\n"
    "-ftrain= is given, zolvish when -frecog= is given, and both, a training\n"
    "followed by a recognition, when both or neither are.\n"
    "\n"
    "  --help       show this help and exit\n"
    "  --version    show the version and exit\n"
    "\n"
    "Exit status: 0 when the programs would run, 1 when a problem was found,\n"
    "2 on a usage error.\n";

}  // namespace

int main(int argc, char** argv) {
  baseopenstdfds();
  basesetprogname("zolvane-check");
  // This pass covers all arguments before the next loop refuses one, so "--bogus --help" still
  // prints the help; of "--help" and "--version", the first given wins.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(USAGE, stdout);
      baseexit(EXIT_CHECK_RUNS);
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("zolvane-check %s\n", ZOLV_VERSION);
      baseexit(EXIT_CHECK_RUNS);
    }
  }
  // Refuses what is left with two leading dashes, at any position, even a bare "--"; single-dash
  // options such as "-ftrain=" pass through to checkrun.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--", 2) == 0) {
      std::fprintf(stderr, "zolvane-check: unknown option %s\nTry 'zolvane-check --help'.\n", argv[i]);
      baseexit(EXIT_CHECK_USAGE);
    }
  // A program named first: only that one is checked; the rest are its
  // arguments, with the name standing as argv[0].
  int programs = 0;
  if (argc >= 2 && std::strcmp(argv[1], "zolvane") == 0) programs = CHECK_TRAINER;
  if (argc >= 2 && std::strcmp(argv[1], "zolvish") == 0) programs = CHECK_RECOGNIZER;
  if (programs != 0) {
    // For "zolvane-check zolvish @iris.rsp" argc goes from 3 to 2 and argv[1] becomes "@iris.rsp",
    // the first argument checkrun reads.
    --argc;
    ++argv;
  }
  // Tested after the shift, so a program name alone (argc 2, now 1) is a usage error just like an
  // empty command line.
  if (argc < 2) {
    std::fputs("zolvane-check: no options to check\nTry 'zolvane-check --help'.\n", stderr);
    baseexit(EXIT_CHECK_USAGE);
  }
  baseexit(checkrun(programs, argc, argv));
}
