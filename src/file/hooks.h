// What the file layer asks of the process around it while an output carries
// a name before it is complete (a named temporary, an output created in
// place). The file layer never installs a signal handler: a program that
// removes such a name when a signal ends it provides these hooks (the narvo
// program's are in cli/interrupt.h); a host that gives none (the Python
// module) gets hooks that do nothing.
#pragma once

struct FileHooks {
    // Hold back, then let through, the signals after which the process
    // removes the guarded name: creating a file and guarding it, or renaming
    // a guarded temporary, are one step for them.
    void (*block)();
    void (*unblock)();
    // From now on `name` in the folder open as `dirfd` is to be removed if
    // the process is ended (both stay valid until unguard).
    void (*guard)(int dirfd, const char* name);
    // Nothing is guarded any more (the output is complete or removed).
    void (*unguard)();
};

// Sets the hooks for every later call of the file layer; null members (or a
// null `hooks`) do nothing. Call once, before any output is opened: the
// record is copied, not locked.
void file_set_hooks(const FileHooks* hooks);

// The hooks in force (never null members).
const FileHooks& file_hooks();
