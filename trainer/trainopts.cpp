/*
 * Turns the trainer's command options into settings and prints its refusal and usage texts.
 * trainopts() has the option walk hand each matched option to trainapply, which tries the shape
 * options first and then its own, and each refused one to trainrefuse, which ends the process.
 * Results land in topts and in the library's globals torerr, wplus and wminus, so the walk must
 * finish before training code reads them.
 */
#include "trainer/trainopts.h"

#include <cstdio>

#include "buildinfo.h"
#include "nn/net.h"
#include "nn/nnerror.h"
#include "opt/optvalue.h"

TRAINOPTS topts;

namespace {
const char* const PROGNAME = "zolvane";

// The trainer's line for an option the reader refuses, named by the program.
[[noreturn]] void trainrefuse(int16_t, const char* what, const char* text) {
  // The code parameter is left unnamed because each refusal gets the same line format and exit
  // status; only what and text differ.
  std::printf("%s: %s [%s]\n", PROGNAME, what, text);
  baseexit(EXIT_BADOPTION);
}
}  // namespace

void trainapply(int16_t code, const char* value) {
  // A true result means the option was a shape option and is already stored, so the switch sees
  // only the rest.
  if (appshapeapply(&topts, code, value)) return;
  switch (code) {
    case OPT_FTRAIN: opttext(topts.ftrain, value); break;
    case OPT_FDUMP: opttext(topts.fdump, value); break;
    case OPT_FDUMPIN: opttext(topts.fdumpin, value); break;
    // Plain assignment makes a repeated option take its last value: "-err=0.1 -err=0.02" leaves
    // goal at 0.02.
    case OPT_ERR: topts.goal = optdouble(value); break;
    case OPT_TORERR: torerr = optdouble(value); break;
    case OPT_REPORT: topts.report = optint16(value); break;
    // A bare flag: value is not looked at.
    case OPT_TIME: topts.timing = 1; break;
    case OPT_TDUMP: topts.tdump = optint32(value); break;
    case OPT_WPLUS: wplus = optdouble(value); break;
    case OPT_WMINUS: wminus = optdouble(value); break;
    default: break;  // "-frecog=", "-fout=", "//": the recognizer's or nobody's
  }
}

void trainfinal() { appshapefinal(topts); }

void trainopts() {
  // The size test must follow the whole walk, since a "-h=" may still arrive last: "-hh=2 -h=4" is
  // short by one only once no option is left.
  optwalk(trainapply, trainrefuse);
  trainfinal();
}

void trainusage() {
  std::printf("%s %s - by %s\n", PROGNAME, ZOLV_VERSION, ZOLV_CREDIT);
  std::printf("%s %s\n\n", ZOLV_NOTICE_TRAIN, ZOLV_RELEASE_DATE);
  std::printf("Description: backprop neural net training with adaptive coefficients\n");
  std::printf("Usage: %s @file -i=# -o=# -hh=# {-h=#} -samp=# -ftrain=<fn>\n", PROGNAME);
  std::printf("[-fdump=<fn>] [-fdumpin=<fn>] -r=# [-t] [-tdump=#] [-w+=# -w-=#]\n");
  std::printf("[-err=] [-torerr=] [// ...]\n");
  std::printf("Example: ");
  std::printf("create and train a 2x4x3x1 dimension NN with 10 samples\n");
  std::printf("%s -i=2 -o=1 -hh=2 -h=4 -h=3 -err=0.01 ", PROGNAME);
  std::printf("-ftrain=input.trn -samp=10\n");
  std::printf("Where:\n");
  std::printf("-i=,-o=     dimension of input/output layer\n");
  std::printf("-hh=        number of hidden layers\n");
  std::printf("-h=         each hidden layer dimension (may be multiple)\n");
  std::printf("-ftrain=    name of train file containing inputs and targets\n");
  std::printf("-fdump=     name of output weights dump file\n");
  std::printf("-fdumpin=   name of input weights dump file (if any)\n");
  std::printf("-samp=      number of train input patterns in train file\n");
  std::printf("-r=         report training status interval\n");
  std::printf("-t          time the training (good for non-Unix)\n");
  std::printf("-tdump=     time for periodic dump (specify seconds)\n");
  std::printf("-w+=        initial random weight upper bound\n");
  std::printf("-w-=        initial random weight lower bound\n");
  std::printf("-err=       mean square per unit train error ");
  // A literal, not read from topts.goal: a new default in TRAINOPTS must be repeated here. It
  // prints as 0.010000.
  std::printf("(def=%f)\n", 0.01);
  std::printf("-torerr=    tolerance error (def=%f)\n", 0.001);
  baseexit(EXIT_RUN_OK);
}
