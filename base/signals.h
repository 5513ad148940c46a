// SIGINT and SIGTERM in both programs.
//
// Outside training a signal takes its default action once any temporary
// output file has been removed (nndiehandler). During training the trainer
// installs its own handler that asks training to stop. A signal that was
// ignored when the process started (a background job of a script, nohup)
// stays ignored.
#pragma once

// Removes any temporary output file, then lets the signal take its default
// action (it is delivered again when the handler returns). Async-signal-safe.
void nndiehandler(int sig);

// Installs handler for SIGINT and SIGTERM (each blocking both while it
// runs), except for a signal that is ignored. SA_RESTART keeps a signal from
// failing a write.
void nncatchsignals(void (*handler)(int));
