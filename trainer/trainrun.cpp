#include "trainer/trainrun.h"

// The run lands together with the training set reader; until then the trainer
// ends right after its options have been accepted, without output.
int trainrun() { return 0; }
