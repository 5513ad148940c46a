// The weights file: every committed weight and bias of a network as text, in
// walk order (layers from layer[0] to the output layer, neurons from
// neuron[0] on; per neuron its weights on one line, each "%f ", then its bias
// on the next, "%f "). Nothing else is in the file: no shape, no header.
//
// Writing: four levels (network, layer, neuron, vector) walking the same
// order; each returns false when a write to the stream failed.
//
// Reading is strict: the file must hold exactly the numbers the walk needs,
// separated by white space of any kind (any line structure, either kind of
// line end), and nothing but white space after them. The reading levels take
// a NUMREADER and return 0 or NNERR_DUMPFILE; nnload turns an error into the
// fatal error NNERR_DUMPFILE. Only `weight` and `bias` are written; a failed
// parse leaves every field it has not reached with its earlier value, so the
// network's values stay defined either way.
#pragma once

#include <cstdio>

#include "nn/net.h"
#include "base/numio.h"

bool nndump(FILE* stream, NET* net);
bool nndumplayer(FILE* stream, LAYER* layer);
bool nndumpneuron(FILE* stream, NEURON* neuron);
bool nndumpvector(FILE* stream, VECTOR* v);

// Reads a whole weights file from stream (nothing read from it before) into
// net; a short, damaged or over-long file ends the process with
// NNERR_DUMPFILE.
void nnload(FILE* stream, NET* net);

// The reading levels: 0, or NNERR_DUMPFILE when a number is missing (the
// source ends, holds text that is not a complete number, or cannot be read)
// or its value rounds to infinity.
int nnloadlayer(NUMREADER* r, LAYER* layer);
int nnloadneuron(NUMREADER* r, NEURON* neuron);
int nnloadvector(NUMREADER* r, VECTOR* v);

// The whole file: the walk, then only white space up to the end of the
// source. 0 or NNERR_DUMPFILE.
int nnloadparse(NUMREADER* r, NET* net);

// Loads the weights file name into net; every failure is fatal
// (NNERR_DUMPFILE): a file that cannot be opened, a directory, or a file that
// is not a complete weights file of this shape. With optional set, a name
// that does not exist is no failure: net keeps its weights and the result is
// false. True when the file was loaded.
bool nnloadfile(const char* name, NET* net, bool optional);

// Writes the whole network to the file name through the atomic writer (a
// temporary file renamed over the target; synced first when sync is true).
// False on any failure: the earlier file is then intact and no temporary
// file is left.
bool nndumpfile(const char* name, NET* net, bool sync);

// The same, saying which step failed: NNDUMP_OPEN when the target cannot be
// opened for writing (base/outfile.h's refusals), NNDUMP_WRITE when a
// write, the close or the rename failed.
enum : int { NNDUMP_OK = 0, NNDUMP_OPEN = 1, NNDUMP_WRITE = 2 };
int nndumpto(const char* name, NET* net, bool sync);

// x as the weights file holds it: written with "%f" and read back.
double nnround(double x);

// Every committed weight and bias of net rounded so (what nndump, then
// nnload gives).
void nnroundnet(NET* net);

// One result row: the `out` of every neuron of the output layer, each "%f ",
// then "\n". False when a write to the stream failed.
bool nnoutrow(FILE* stream, NET* net);
