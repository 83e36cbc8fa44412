/*
 * Keeps one process-wide hook record whose members are never null, so publishing code calls them
 * without checking.
 */
#include "file/hooks.h"

namespace {

void nothing() {}
void guard_nothing(int, const char*) {}

FileHooks current{nothing, nothing, guard_nothing, nothing};

} // namespace

void file_set_hooks(const FileHooks* hooks) {
    // Starts from the do-nothing set, so a later call drops earlier hooks it does not name.
    current = FileHooks{nothing, nothing, guard_nothing, nothing};
    if (hooks == nullptr) return;
    if (hooks->block != nullptr) current.block = hooks->block;
    if (hooks->unblock != nullptr) current.unblock = hooks->unblock;
    if (hooks->guard != nullptr) current.guard = hooks->guard;
    if (hooks->unguard != nullptr) current.unguard = hooks->unguard;
}

const FileHooks& file_hooks() { return current; }
