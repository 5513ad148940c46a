// zolvane: trains a feed-forward sigmoid network and writes its weights file.
#include <csignal>

#include "nn/nnerror.h"
#include "opt/opt.h"
#include "trainer/trainopts.h"
#include "trainer/trainrun.h"

int main(int argc, char** argv) {
  baseopenstdfds();
  basesetprogname("zolvane");
  // A closed pipe on standard output (zolvane ... | head) fails the write
  // instead of killing the process; the exit status reports it. Likewise
  // a file-size limit (ulimit -f): the write fails with EFBIG and is handled
  // as any failed write, the earlier file kept.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc < 2) trainusage();
  optinit(argc, argv);
  trainopts();
  baseexit(trainrun());
}
