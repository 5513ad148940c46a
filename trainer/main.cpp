// zolvane: trains a feed-forward sigmoid network and writes its weights file.
#include "nn/nnerror.h"
#include "opt/opt.h"
#include "trainer/trainopts.h"
#include "trainer/trainrun.h"

int main(int argc, char** argv) {
  nnsetprogname("zolvane");
  if (argc < 2) trainusage();
  optinit(argc, argv);
  trainopts();
  nnexit(trainrun());
}
