// Removal of an incomplete output when the process is interrupted.
//
// Most outputs have no name until they are complete (file/publish.h), so an
// interrupt leaves nothing. What does carry a name while it is incomplete (a
// named temporary where the file system has no unnamed files, or an output
// created in place) is guarded: every signal whose default action ends the
// process (SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGALRM, SIGUSR1, SIGXCPU, the
// real-time signals, the faults ... all but SIGKILL, SIGSTOP and SIGXFSZ)
// removes it and then ends the process as the signal would have (the
// earlier action restored, the signal taken again), and fail_fatal removes
// it before it reports. SIGBUS removes it too, whether sent by the kernel
// for a mapped input (interrupt_map_guard) or by another process. A file that
// existed before the command (replaced with -f) is never removed. Only one
// output is guarded at a time; the program writes one output per command.
#pragma once

// Installs the handlers once, ignores SIGXFSZ, so that a write beyond the
// file size limit fails (and is reported) instead of ending the process,
// and gives the file layer its hooks (file/hooks.h): the four calls below.
// Cheap to call again.
void interrupt_install();

// Guards `name` in the folder open as `dirfd` (AT_FDCWD: `name` is a path;
// both must stay valid until interrupt_unguard): from now on an interrupt
// removes it, relative to that folder wherever it has moved. Call with the
// signals blocked by interrupt_block, between creating the file and
// unblocking.
void interrupt_guard(int dirfd, const char* name);

// Stops guarding: the output is complete (or was removed by the caller).
void interrupt_unguard();

// Removes the guarded file now, if there is one: for fail_fatal.
void interrupt_remove_guarded();

// Blocks or unblocks those signals (all but the faults), so that creating a
// file and guarding it happen as one step.
void interrupt_block();
void interrupt_unblock();

// Reading a mapped input whose file shrank under the process raises SIGBUS.
// From this call on, that ends the process with the one line
// "narvo: cannot read <path>" and exit status 1, after the guarded output
// (if any) has been removed. `path` is copied.
void interrupt_map_guard(const char* path);

// A function the handler calls first, before removing the output; used by
// the progress meter to erase its line. Must be async-signal-safe.
void interrupt_set_hook(void (*hook)());
