// The engine's thread team, made at the start of a run, before anything
// else takes the memory or the address space its threads need.
//
// libgomp ends the process itself ("libgomp: Thread creation failed") when
// pthread_create fails while a parallel region forms its team, which no
// caller can catch. So the threads a team would need are first created here
// with raw pthread_create, at OpenMP's stack size, and ended again; OpenMP's
// team size is cut to what could be created, and the team is formed at once
// (an empty parallel region). libgomp keeps those threads for every later
// region of up to that many threads, so no later region creates one.
#pragma once

#include <cstddef>

// Threads an OpenMP parallel region would use at most (OMP_NUM_THREADS or
// the processors).
int nnthreadsmax();

// The stack size of OpenMP's threads: OMP_STACKSIZE, else GOMP_STACKSIZE, as
// libgomp reads them (a number with an optional unit B, K, M or G; K when
// none), else the C library's default for a new thread.
size_t nnthreadstack();

// How many threads, the calling one included, can be had, up to want: makes
// want - 1 threads of nnthreadstack() bytes of stack, all alive at once, and
// ends them again. At least 1.
int nnthreadsfit(int want);

// Makes OpenMP's team of n threads now and limits every later team to n;
// returns the size of the team formed.
int nnteamstart(int n);
