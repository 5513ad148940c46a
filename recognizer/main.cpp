// zolvish: applies a trained network's weights to a set of input patterns.
#include "nn/nnerror.h"
#include "opt/opt.h"
#include "recognizer/recogopts.h"
#include "recognizer/recogrun.h"

int main(int argc, char** argv) {
  nnsetprogname("zolvish");
  if (argc < 2) recogusage();
  optinit(argc, argv);
  recogopts();
  nnexit(recogrun());
}
