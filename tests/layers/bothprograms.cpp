// Both program libraries in one program (built by the test
// layers.programs_link_together): it takes both set loaders, so the link
// pulls in both files that define a table named inputs.
#include "recognizer/recogload.h"
#include "trainer/trainload.h"

int main() {
  void (*loaders[])(const char*) = {trainload, recogload};
  return loaders[0] == loaders[1] || &train::inputs == &recog::inputs;
}
