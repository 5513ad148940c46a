// The recognizer's run: builds the network from ropts, loads the weights file,
// recognizes every pattern of the recognition set and writes the result file.
// Returns the process's exit status.
#pragma once

int recogrun();
