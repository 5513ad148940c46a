// zolvish: applies a trained network's weights to a set of input patterns.
#include <csignal>

#include "nn/nnerror.h"
#include "opt/opt.h"
#include "recognizer/recogopts.h"
#include "recognizer/recogrun.h"

int main(int argc, char** argv) {
  baseopenstdfds();
  basesetprogname("zolvish");
  // A closed pipe on standard output (zolvish ... | head) fails the write
  // instead of killing the process; the exit status reports it. Likewise
  // a file-size limit (ulimit -f): the write fails with EFBIG and is handled
  // as any failed write, the earlier file kept.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc < 2) recogusage();
  optinit(argc, argv);
  recogopts();
  baseexit(recogrun());
}
