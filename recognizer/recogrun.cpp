#include "recognizer/recogrun.h"

// The run lands together with the recognition set reader; until then the
// recognizer ends right after its options have been accepted, without output.
int recogrun() { return 0; }
