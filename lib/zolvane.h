/* libzolvane: the trainer's and the recognizer's operations on data in
 * memory, for programs in C, C++ and other languages (the Python tools reach
 * it through ctypes). It is the programs' own code: a network built here
 * starts from the same random weights as zolvane's, trains with the same
 * arithmetic, adaptation and acceptance, epoch for epoch and bit for bit,
 * writes the same weights file, and recognises rows as zolvish does.
 *
 * Networks. zolvnew builds a network from its shape and settings; each build
 * starts the random source at its start values, as a fresh process would, so
 * a network equals the one zolvane builds with the same options. Its weights
 * and biases can be read from and written to a weights file (zolvload,
 * zolvdump: the programs' reader and atomic writer), and got and set as one
 * flat array in the weights file's order: for each layer from the first
 * hidden one to the output layer, for each neuron in order, its weights
 * (one per input, the input side's first), then its bias. zolvsize gives
 * the array's length.
 *
 * Training. zolvtrainstart begins a training on count rows: it copies the
 * rows and starts from the state of a fresh zolvane run on them: the
 * coefficients at their start values (learning 0.5, momentum 0.9, ratio
 * 0.5), every trial change and last change zero, the carried error 3.37e38,
 * the network's torerr in force. zolvtrainrun then runs up to maxepochs more
 * epochs; a training run in several calls gives the same bits as one run in
 * one call. Each epoch's carried error (what zolvane's progress line prints:
 * the error of the last accepted epoch) and its number of overflow lines
 * (the exponential's "exp: OVERFLOW error" lines zolvane would write for
 * it) are stored in the caller's arrays; the library prints nothing. A run
 * ends when the carried error is at or below the goal (ZOLV_GOAL), after
 * maxepochs epochs (ZOLV_LIMIT), or after the epoch under way when zolvstop
 * is called (ZOLV_STOP). zolvtrain is the same in one call. Dumping the
 * network after a run that reached its goal writes the file zolvane writes
 * with the same options (-fdumpin= is zolvload before zolvtrainstart).
 * zolvtrainnext begins a training that goes on from the network's last
 * one, as the driver's nntrain called a second time on the same network in
 * one process would: the learning and momentum coefficients and the carried
 * error start afresh, the trial change, the last change and the ratio are
 * those the last training left (zero changes and ratio 0.5 for a network
 * never trained; loading or setting weights leaves the changes alone). Its
 * rows may be others: a training in many short trainings on chunks of the
 * rows keeps its momentum from chunk to chunk. zolvtrainon is the same
 * in one call.
 *
 * Recognition. zolvrecognise runs rows through the network at its committed
 * weights (the trial change of a training under way is left aside and left
 * as it is) and gives the outputs zolvish computes, before it writes them
 * with six decimals. zolvround rounds the weights to what the weights file
 * holds, so that figures computed on them are zolvish's.
 *
 * Errors. A call that fails returns a non-zero status and, when err is not
 * NULL, fills it: the programs' fatal error code and message ("malloc
 * error" for code 0, and so on), and the exit status a program would end
 * with (10 for code 0, the code itself otherwise), or one of the library's
 * own codes below. The library never ends the process, never writes to the
 * standard streams and never installs signal handlers. Every call checks its
 * arguments (sizes, NULL pointers) and returns ZOLVERR_ARGUMENT rather than
 * crashing; memory that cannot be had is code 0, also where the network's
 * or the training's memory would exceed what the machine has free.
 *
 * Threads and processes. The trainer's design keeps module state (the
 * settings, the coefficients, the random source, the engine's thread team),
 * so one call runs at a time in a process: a call made while another runs
 * (from another thread) is refused with ZOLVERR_BUSY, never run over it.
 * Trainings of several networks may be open at once and run in turns (each
 * keeps its own coefficients; a network has one open training at a time);
 * to train networks at the same time, use worker processes, each with its
 * share of the processors (zolvthreads). A handle is used by one thread at
 * a time.
 *
 * Memory. Everything a network holds (its records, its engine's buffers, its
 * trainings' copies of the rows) is released by zolvfree; a training's own
 * by zolvtrainend.
 */
#ifndef ZOLVANE_H
#define ZOLVANE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define ZOLV_NOTHROW noexcept
#else
#define ZOLV_NOTHROW
#endif

/* The programs' settings and goal when no option changes them. */
#define ZOLV_WPLUS 1.5     /* upper bound of the random initial weights (-w+=) */
#define ZOLV_WMINUS 0.5    /* lower bound (-w-=) */
#define ZOLV_TORERR 0.001  /* acceptance tolerance of an epoch's error (-torerr=) */
#define ZOLV_GOALDEFAULT 0.01  /* error goal (-err=) */
#define ZOLV_HIDDENMAX 128     /* hidden layers at most (-hh=) */
#define ZOLV_SIZEMAX 32767     /* a layer's size, a training's rows at most */
#define ZOLV_NOLIMIT INT64_MAX /* maxepochs of a training without an epoch limit */

/* Error codes. 0 to 11 are the programs' fatal error codes, with their
 * messages; the library returns these: */
#define ZOLVERR_MALLOC 0     /* "malloc error": status 10; a size below 1 too, as in the programs */
#define ZOLVERR_HIDDENMAX 4  /* "hidden layer more than specified": more than 128 hidden layers */
#define ZOLVERR_OUTFILE 7    /* "output file cannot be opened": zolvdump's target */
#define ZOLVERR_DUMPFILE 9   /* "dump file reading error": zolvload's file missing or not
                                a complete weights file of this shape */
#define ZOLVERR_DIVERGED 11  /* "training diverged": the weights left the range of a double */
/* and the library's own, with the status a program would come nearest to: */
#define ZOLVERR_ARGUMENT (-1) /* a bad argument; the message names it; status 2 */
#define ZOLVERR_BUSY (-2)     /* another call of the library is running; status 2 */
#define ZOLVERR_WRITE (-3)    /* "cannot write [FILE]": the weights file could not be
                                 written (the earlier file is intact); status 255 */

typedef struct ZOLVERROR {
  int code;           /* one of the codes above */
  int status;         /* the exit status a program would end with */
  char message[256];  /* the message, a NUL-terminated text */
} ZOLVERROR;

/* How a training call ended. */
#define ZOLV_GOAL 1   /* the carried error is at or below the goal */
#define ZOLV_LIMIT 2  /* maxepochs epochs ran, the goal not reached */
#define ZOLV_STOP 3   /* zolvstop ended it after an epoch */

typedef struct ZOLVRESULT {
  int reason;         /* ZOLV_GOAL, ZOLV_LIMIT or ZOLV_STOP; 0 when the call failed */
  int64_t epochs;     /* epochs this call ran */
  int64_t cycle;      /* epochs of the training so far (zolvane's cycle number) */
  double error;       /* the carried error: the last accepted epoch's, 3.37e38 before any */
  int64_t overflows;  /* overflow lines of this call's epochs */
} ZOLVRESULT;

typedef struct ZOLVNET ZOLVNET;            /* a network */
typedef struct ZOLVTRAINING ZOLVTRAINING;  /* a training under way */

/* The library's version, as the programs' usage screens give it. */
const char* zolvversion(void) ZOLV_NOTHROW;

/* A network of ninput inputs, nhidden hidden layers of hidden[0] ..
 * hidden[nhidden - 1] neurons (hidden may be NULL when nhidden is 0) and
 * noutput outputs, its initial weights drawn between wminus and wplus as
 * zolvane draws them; torerr is the acceptance tolerance of its trainings.
 * NULL on failure (err filled). */
ZOLVNET* zolvnew(int ninput, int noutput, int nhidden, const int* hidden, double wminus,
                 double wplus, double torerr, ZOLVERROR* err) ZOLV_NOTHROW;

/* Releases the network and all it holds; its open trainings can then only
 * be ended. NULL is allowed. */
void zolvfree(ZOLVNET* net) ZOLV_NOTHROW;

/* Weights and biases of the network: the flat array's length. */
int64_t zolvsize(const ZOLVNET* net) ZOLV_NOTHROW;

/* Reads the weights file name into the network: the file must exist and
 * hold exactly this shape's numbers (ZOLVERR_DUMPFILE otherwise, the network
 * then unchanged). 0 or the status. */
int zolvload(ZOLVNET* net, const char* name, ZOLVERROR* err) ZOLV_NOTHROW;

/* Writes the network's committed weights and biases to the weights file
 * name with the programs' atomic writer (a temporary file renamed over it,
 * synced first). 0 or the status. */
int zolvdump(ZOLVNET* net, const char* name, ZOLVERROR* err) ZOLV_NOTHROW;

/* Copies the n = zolvsize values into values; with rounded not 0, each as
 * the weights file holds it (written with six decimals and read back). */
int zolvgetweights(const ZOLVNET* net, double* values, int64_t n, int rounded, ZOLVERROR* err) ZOLV_NOTHROW;

/* Sets the committed weights and biases from n = zolvsize finite values. */
int zolvsetweights(ZOLVNET* net, const double* values, int64_t n, ZOLVERROR* err) ZOLV_NOTHROW;

/* Rounds every committed weight and bias to what the weights file holds:
 * the same values as zolvdump, then zolvload. */
int zolvround(ZOLVNET* net, ZOLVERROR* err) ZOLV_NOTHROW;

/* Begins a training of net on count rows (1 to 32767): inputs holds count
 * rows of ninput values, targets count rows of noutput values, both
 * row-major; both are copied. goal is the error goal. Refused while the
 * network has a training open. NULL on failure. */
ZOLVTRAINING* zolvtrainstart(ZOLVNET* net, const double* inputs, const double* targets,
                             int64_t count, double goal, ZOLVERROR* err) ZOLV_NOTHROW;

/* As zolvtrainstart, but the training goes on from the network's last one
 * (see Training above): its trial change, last change and ratio. */
ZOLVTRAINING* zolvtrainnext(ZOLVNET* net, const double* inputs, const double* targets,
                            int64_t count, double goal, ZOLVERROR* err) ZOLV_NOTHROW;

/* Runs up to maxepochs (0 or more; ZOLV_NOLIMIT for none) more epochs of
 * the training. errors and overflows, each NULL or an array of maxepochs
 * elements, receive each epoch's carried error and overflow lines, in
 * order; result (may be NULL) how the call ended (on failure: the epochs
 * completed before it). A training that diverged (ZOLVERR_DIVERGED) stays
 * ended, its network's weights those of the failed update. 0 or the
 * status. */
int zolvtrainrun(ZOLVTRAINING* tr, int64_t maxepochs, double* errors, int64_t* overflows,
                 ZOLVRESULT* result, ZOLVERROR* err) ZOLV_NOTHROW;

/* Ends a training and releases what it holds. NULL is allowed. */
void zolvtrainend(ZOLVTRAINING* tr) ZOLV_NOTHROW;

/* zolvtrainstart, zolvtrainrun and zolvtrainend in one call. */
int zolvtrain(ZOLVNET* net, const double* inputs, const double* targets, int64_t count,
              double goal, int64_t maxepochs, double* errors, int64_t* overflows,
              ZOLVRESULT* result, ZOLVERROR* err) ZOLV_NOTHROW;

/* zolvtrainnext, zolvtrainrun and zolvtrainend in one call. */
int zolvtrainon(ZOLVNET* net, const double* inputs, const double* targets, int64_t count,
                double goal, int64_t maxepochs, double* errors, int64_t* overflows,
                ZOLVRESULT* result, ZOLVERROR* err) ZOLV_NOTHROW;

/* Runs count rows (0 or more) of ninput values (row-major) through the
 * network and stores their outputs, count rows of noutput values, in
 * outputs; overflows (may be NULL) receives the number of overflow lines
 * zolvish would write. 0 or the status. */
int zolvrecognise(ZOLVNET* net, const double* inputs, int64_t count, double* outputs,
                  int64_t* overflows, ZOLVERROR* err) ZOLV_NOTHROW;

/* Caps the threads of the trainings and recognitions that follow at n (1
 * or more), or removes the cap (0); the processors the process may use cap
 * them anyway. Returns the most threads a call may now use, or -1 on
 * failure. */
int zolvthreads(int n, ZOLVERROR* err) ZOLV_NOTHROW;

/* Asks the training under way to end after its epoch under way (ZOLV_STOP);
 * made when none runs, it ends the next run after its first epoch.
 * Async-signal-safe: it may be called from a signal handler. */
void zolvstop(void) ZOLV_NOTHROW;

#ifdef __cplusplus
}
#endif

#endif /* ZOLVANE_H */
