// The trainer's run: builds the network from topts, reads the training set,
// trains and writes the weights file. Returns the process's exit status.
#pragma once

int trainrun();
