/*
 * Turns the option walk into the settings in ropts, the record the later run reads, and prints the
 * usage screen. The reader's optwalk() drives it by callback: matched options arrive at
 * recogapply() and refused ones at recogrefuse(). The check on hidden sizes waits until the walk
 * is over, because further sizes may still arrive before then.
 */
#include "recognizer/recogopts.h"

#include <cstdio>

#include "buildinfo.h"
#include "nn/nnerror.h"
#include "opt/optvalue.h"

RECOGOPTS ropts;

namespace {
const char* const PROGNAME = "zolvish";

// The recognizer's line for an option the reader refuses, without the
// program's name.
[[noreturn]] void recogrefuse(int16_t, const char* what, const char* text) {
  // If this function returned, optwalk() would carry on with the next option, so it must end the
  // process.
  std::printf("%s [%s]\n", what, text);
  baseexit(EXIT_BADOPTION);
}
}  // namespace

void recogapply(int16_t code, const char* value) {
  // True means the shape code has dealt with the option, so the switch sees only the rest.
  if (appshapeapply(&ropts, code, value)) return;
  switch (code) {
    // A repeated option overwrites the earlier text: "-fdump=a" then "-fdump=b" leaves "b".
    case OPT_FDUMP: opttext(ropts.fdump, value); break;
    case OPT_FRECOG: opttext(ropts.frecog, value); break;
    case OPT_FOUT: opttext(ropts.fout, value); break;
    default: break;  // the trainer's options and "//"
  }
}

void recogfinal() { appshapefinal(ropts); }

void recogopts() {
  optwalk(recogapply, recogrefuse);
  recogfinal();
}

void recogusage() {
  std::printf("%s %s - by %s\n", PROGNAME, ZOLV_VERSION, ZOLV_CREDIT);
  std::printf("%s %s\n\n", ZOLV_NOTICE_RECOG, ZOLV_RELEASE_DATE);
  std::printf("Description: backprop neural net recognition\n");
  std::printf(
      "Usage:\n%s @file -i=# -o=# -hh=# {-h=#} -samp=# -frecog=<fn> [-fdump=<fn>] -fout=<fn>\n\n",
      PROGNAME);
  std::printf("Examples:\n");
  std::printf("Recognize 2 patterns in myinput.rgn with the NN created in zolvane example 1\n");
  std::printf("and generate a result file result.out:\n");
  std::printf("%s -i=2 -o=1 -hh=2 -h=3 -h=4 -samp=2 -frecog=myinput.rgn -fout=result.out\n",
              PROGNAME);
  std::printf("\n");
  std::printf("Where\n\n");
  std::printf("-i=         dimension of input layer\n");
  std::printf("-o=         dimension of output layer\n");
  std::printf("-hh=        number of hidden layers\n");
  std::printf("-h=         each hidden layer dimension (may be multiple)\n");
  std::printf("-samp=      number of train input patterns in train file\n");
  std::printf("-frecog=    name of recog file containing inputs\n");
  std::printf("-fdump=     name of neural net file dumped by zolvane\n");
  std::printf("-fout=      name of recognition result file\n");
  // main() relies on this not returning, otherwise it would start a run without options.
  baseexit(EXIT_RECOG_USAGE);
}
