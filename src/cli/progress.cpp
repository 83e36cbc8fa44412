#include "cli/progress.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>

#include "core/fatal.h"
#include "core/interrupt.h"

namespace {

constexpr double FIRST_DRAW = 1.0;  // seconds of work before the line appears
constexpr double REDRAW = 0.25;     // seconds between two drawings at least
constexpr char ERASE[] = "\r\033[K";

struct Meter {
    const char* name = nullptr;
    uint64_t total = 0;
    double start = 0;
    double last_draw = 0;
    bool active = false;
};

Meter meter;
// Read by the signal handler, hence atomic.
std::atomic<bool> drawn{false};

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void write_all(const char* s, size_t n) {
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

// Async-signal-safe: used by the interrupt handler and before fatal messages.
void erase() {
    if (drawn.exchange(false)) write_all(ERASE, sizeof ERASE - 1);
}

// The largest unit of which `total` holds at least one.
void unit_for(uint64_t total, double* div, const char** name) {
    static constexpr const char* NAMES[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double d = 1;
    int i = 0;
    while (i < 4 && static_cast<double>(total) / d >= 1024) {
        d *= 1024;
        ++i;
    }
    *div = d;
    *name = NAMES[i];
}

void format_time(char* out, size_t cap, double seconds) {
    if (seconds < 0 || seconds > 359999) {
        std::snprintf(out, cap, "--:--");
        return;
    }
    auto s = static_cast<long>(seconds + 0.5);
    if (s >= 3600)
        std::snprintf(out, cap, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(out, cap, "%ld:%02ld", s / 60, s % 60);
}

void draw(uint64_t done, double t) {
    double div;
    const char* unit;
    unit_for(meter.total, &div, &unit);
    const double elapsed = t - meter.start;
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    const int percent = meter.total == 0 ? 100 : static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(meter.total));
    char left[32];
    format_time(left, sizeof left, rate > 0 ? static_cast<double>(meter.total - done) / rate : -1);
    const double shown_total = static_cast<double>(meter.total) / div;
    char line[512];
    int n = std::snprintf(line, sizeof line, "\rnarvo: %s  %d%%  %.1f of %.*f %s  %.1f MiB/s  %s left\033[K", meter.name,
                          percent, static_cast<double>(done) / div, shown_total >= 100 ? 0 : 1, shown_total, unit,
                          rate / (1024.0 * 1024.0), left);
    if (n <= 0) return;
    drawn.store(true);
    write_all(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
    meter.last_draw = t;
}

} // namespace

void progress_begin(const char* name, uint64_t total) {
    meter = Meter{name, total, now(), 0, true};
    fatal_set_hook(erase);
    interrupt_set_hook(erase);
}

void progress_update(void*, uint64_t done) {
    if (!meter.active) return;
    const double t = now();
    if (t - meter.start < FIRST_DRAW || t - meter.last_draw < REDRAW) return;
    if (done > meter.total) done = meter.total;
    draw(done, t);
}

void progress_end() {
    meter.active = false;
    erase();
    fatal_set_hook(nullptr);
    interrupt_set_hook(nullptr);
}
