// The progress meter (cli/progress.h): the drawing thread, the frame's
// fields and layout, and the hooks that erase the line; the speed it shows
// is estimated in cli/rate_estimate.h.
#include "cli/progress.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "cli/fatal.h"
#include "cli/interrupt.h"
#include "cli/rate_estimate.h"
#include "file/write_all.h"
#include "core/workers.h"

namespace {

constexpr double FIRST_DRAW = 1.0;   // seconds of work before the line appears
constexpr double REDRAW = 0.25;      // seconds between two drawings at least
constexpr double HINT_LEFT = 30;     // seconds left from which the threads hint may show
constexpr int DEFAULT_WIDTH = 80;    // when the terminal does not say
constexpr size_t NAME_MIN = 12;      // a path shortened to less than this is left out
constexpr char ERASE[] = "\r\033[K";

// The meter's threads. The main thread sets the record up in
// progress_begin before the drawing thread starts and tears it down after
// that thread has ended; in between it, and any thread of the work it has
// started since and joins before progress_end, only store what is done
// (the atomics below). The drawing thread, which runs with every signal blocked,
// owns the width and the time of the last frame, formats every frame and
// writes it.
struct Meter {
    const char* name = nullptr;
    uint64_t total = 0;
    double start = 0;
    int processors = 0; // for the threads hint; 0 or 1: none
    // The drawing thread's own.
    double last_draw = 0;
    int width = DEFAULT_WIDTH;
    RateSamples samples;
    // Set and ended by the main thread.
    bool active = false;
    pthread_t drawer{};
    bool drawing = false; // the drawing thread runs
};

Meter meter;
// What the working threads tell: the largest amount done, and the speed's
// origin (the first report: its time in nanoseconds, 0 before it, stored
// after its amount, under origin_lock).
std::atomic<uint64_t> done_now{0};
std::atomic<uint64_t> origin_done{0};
std::atomic<int64_t> origin_ns{0};
std::mutex origin_lock;
// Read by the signal handlers, hence atomic (lock-free, so async-signal-safe).
std::atomic<bool> drawn{false};
std::atomic<bool> resized{false};
// Set when the line is being erased for good: no frame is written after it.
// `busy` is true while the drawing thread writes one.
std::atomic<bool> closed{false};
std::atomic<bool> busy{false};
struct sigaction old_winch {};
// Wakes the drawing thread to stop.
pthread_mutex_t stop_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t stop_cond = PTHREAD_COND_INITIALIZER;
bool stop = false;

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A frame that cannot be written is dropped: the meter is only a courtesy.
void write_stderr(const char* s, size_t n) { (void)write_all(STDERR_FILENO, s, n, -1); }

void erase() {
    if (drawn.exchange(false)) write_stderr(ERASE, sizeof ERASE - 1);
}

// The interrupt's hook (async-signal-safe; never runs on the drawing
// thread, which blocks the signals): no frame after this one, then waits
// for a frame being written, if any, to be out, and erases the line.
void erase_for_good() {
    closed.store(true);
    for (int i = 0; i < 1000 && busy.load(); ++i) {
        timespec ms{0, 1000000};
        nanosleep(&ms, nullptr);
    }
    erase();
}

extern "C" void on_winch(int) { resized.store(true); }

int terminal_width() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return DEFAULT_WIDTH;
}

constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};

// The largest unit of which `v` holds at least one (as an index into UNITS).
int unit_of(double v) {
    int i = 0;
    for (double d = 1024; i < 4 && v >= d; d *= 1024) ++i;
    return i;
}

double unit_size(int i) {
    double d = 1;
    for (int k = 0; k < i; ++k) d *= 1024;
    return d;
}

// `v` in `unit`, with `decimals` (none for bytes).
void format_size(char* out, size_t cap, double v, int unit, int decimals) {
    std::snprintf(out, cap, "%.*f %s", unit == 0 ? 0 : decimals, v / unit_size(unit), UNITS[unit]);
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

// What one frame says, each field already formatted ("" when unknown).
struct Fields {
    char percent[8];
    char amount[64];
    char rate[24];
    char left[40];
    char hint[48];
};

// The name as it can be shown in `room` bytes: control bytes as '?', and
// when it is longer, "..." and its end (starting on a whole UTF-8
// character). Returns the bytes written, or 0 when it does not fit.
size_t put_name(char* out, const char* name, size_t room) {
    size_t len = std::strlen(name);
    size_t from = 0;
    size_t n = 0;
    if (len > room) {
        if (room < NAME_MIN) return 0;
        from = len - (room - 3);
        while (from < len && (static_cast<unsigned char>(name[from]) & 0xC0) == 0x80) ++from;
        std::memcpy(out, "...", 3);
        n = 3;
    }
    for (size_t i = from; i < len; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        out[n++] = c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    return n;
}

// Which fields a frame holds, from the fullest down; the first one that
// fits the width is drawn.
struct Layout {
    bool name, shorten, amount, rate, left, hint;
};
constexpr Layout LAYOUTS[] = {
    {true, false, true, true, true, true},   {true, false, true, true, true, false},
    {true, true, true, true, true, false},   {true, true, true, false, true, false},
    {true, true, false, false, true, false}, {false, false, false, false, true, false},
    {false, false, false, false, false, false},
};

// Lays the frame out in `line` (without the leading "\r" and the closing
// erase), at most width - 1 bytes. Returns its length, 0 when nothing fits.
size_t compose(char* line, size_t cap, const Fields& f, int width) {
    const size_t limit = width > 1 ? static_cast<size_t>(width - 1) : 0;
    for (const Layout& l : LAYOUTS) {
        if ((l.hint && f.hint[0] == '\0') || (l.rate && f.rate[0] == '\0')) continue;
        char tail[192];
        int t = std::snprintf(tail, sizeof tail, "  %s%s%s%s%s%s%s%s%s", f.percent, l.amount ? "  " : "",
                              l.amount ? f.amount : "", l.rate ? "  " : "", l.rate ? f.rate : "", l.left ? "  " : "",
                              l.left ? f.left : "", l.hint ? "  " : "", l.hint ? f.hint : "");
        if (t <= 0 || static_cast<size_t>(t) >= sizeof tail) continue;
        const char* prefix = l.name ? "narvo: " : "narvo:";
        const size_t fixed = std::strlen(prefix) + static_cast<size_t>(t);
        if (fixed > limit || fixed + 1 > cap) continue;
        size_t n = std::strlen(prefix);
        std::memcpy(line, prefix, n);
        if (l.name) {
            const size_t room = std::min(limit - fixed, cap - fixed - 1);
            if (!l.shorten && std::strlen(meter.name) > room) continue;
            const size_t w = put_name(line + n, meter.name, room);
            if (w == 0) continue;
            n += w;
        }
        std::memcpy(line + n, tail, static_cast<size_t>(t));
        return n + static_cast<size_t>(t);
    }
    return 0;
}

void draw(double t) {
    if (resized.exchange(false)) meter.width = terminal_width();
    const double total = static_cast<double>(meter.total);
    // The speed in units a second, measured from the first report on.
    const int64_t origin = origin_ns.load();
    const uint64_t done = done_now.load();
    if (origin != 0 && meter.samples.n == 0)
        rate_add_sample(&meter.samples, static_cast<double>(origin) * 1e-9, origin_done.load());
    if (meter.samples.n > 0) rate_add_sample(&meter.samples, t, done);
    const double rate = rate_recent(meter.samples, t, done);
    Fields f{};
    const int percent = meter.total == 0 ? 100 : static_cast<int>(static_cast<double>(done) * 100.0 / total);
    std::snprintf(f.percent, sizeof f.percent, "%d%%", percent);
    // The amount in a unit small enough that its tenths move with every
    // frame (the total's until the speed is known).
    const int total_unit = unit_of(total);
    int unit = total_unit;
    while (unit > 0 && rate > 0 && rate * REDRAW * 10 < unit_size(unit)) --unit;
    char a[24], b[24];
    format_size(a, sizeof a, static_cast<double>(done), unit, 1);
    format_size(b, sizeof b, total, total_unit, total / unit_size(total_unit) >= 100 ? 0 : 1);
    std::snprintf(f.amount, sizeof f.amount, "%s of %s", a, b);
    double left = -1;
    if (rate > 0) {
        const int ru = unit_of(rate) < 2 ? 1 : 2;
        std::snprintf(f.rate, sizeof f.rate, "%.1f %s/s", rate / unit_size(ru), UNITS[ru]);
        left = static_cast<double>(meter.total - done) / rate;
    }
    char when[32];
    format_time(when, sizeof when, left);
    std::snprintf(f.left, sizeof f.left, "%s left", when);
    if (meter.processors > 1 && left > HINT_LEFT)
        std::snprintf(f.hint, sizeof f.hint, "NARVO_THREADS=0 would use %d CPUs", meter.processors);
    char line[640];
    line[0] = '\r';
    size_t n = compose(line + 1, sizeof line - 8, f, meter.width);
    if (n == 0) return;
    n += 1;
    std::memcpy(line + n, "\033[K", 3);
    n += 3;
    busy.store(true);
    if (!closed.load()) {
        drawn.store(true);
        write_stderr(line, n);
    }
    busy.store(false);
    meter.last_draw = t;
}

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The drawing thread: a frame a second after the start, then one every
// REDRAW, until told to stop.
void* drawing(void*) {
    pthread_mutex_lock(&stop_lock);
    for (;;) {
        const double t = now();
        const double due = t - meter.start < FIRST_DRAW ? meter.start + FIRST_DRAW : meter.last_draw + REDRAW;
        if (t >= due) {
            pthread_mutex_unlock(&stop_lock);
            draw(t);
            pthread_mutex_lock(&stop_lock);
            continue;
        }
        if (stop) break;
        timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        const auto wait_ns = static_cast<int64_t>((due - t) * 1e9) + 1000000;
        const int64_t ns = until.tv_nsec + wait_ns;
        until.tv_sec += static_cast<time_t>(ns / 1000000000);
        until.tv_nsec = static_cast<long>(ns % 1000000000);
        pthread_cond_timedwait(&stop_cond, &stop_lock, &until);
        if (stop) break;
    }
    pthread_mutex_unlock(&stop_lock);
    return nullptr;
}

void stop_drawing() {
    if (!meter.drawing) return;
    pthread_mutex_lock(&stop_lock);
    stop = true;
    pthread_cond_signal(&stop_cond);
    pthread_mutex_unlock(&stop_lock);
    pthread_join(meter.drawer, nullptr);
    meter.drawing = false;
}

// The fatal error's hook: the thread stops, then the line goes.
void end_before_message() {
    stop_drawing();
    erase();
}

} // namespace

void progress_offer_threads(int processors) { meter.processors = processors; }

void progress_begin(const char* name, uint64_t total) {
    const int processors = meter.processors;
    meter = Meter{};
    meter.name = name;
    meter.total = total;
    meter.start = now();
    meter.width = terminal_width();
    meter.processors = processors;
    meter.active = true;
    done_now.store(0);
    origin_ns.store(0);
    closed.store(false);
    stop = false;
    struct sigaction sa {};
    sa.sa_handler = on_winch;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGWINCH, &sa, &old_winch);
    fatal_set_hook(end_before_message);
    interrupt_set_hook(erase_for_good);
    // An interrupt during the work erases the line before the process ends.
    interrupt_install();
    // The drawing thread takes no signal: the handlers run elsewhere.
    meter.drawing = start_quiet_thread(&meter.drawer, drawing, nullptr);
}

void progress_update(void*, uint64_t done) {
    if (!meter.active) return;
    if (done > meter.total) done = meter.total;
    // The largest amount told wins, whichever thread tells it first.
    uint64_t was = done_now.load();
    while (done > was && !done_now.compare_exchange_weak(was, done)) {
    }
    if (origin_ns.load() == 0) {
        // The first report sets the origin; a report of another thread at
        // the same moment leaves it.
        std::lock_guard<std::mutex> hold(origin_lock);
        if (origin_ns.load() == 0) {
            origin_done.store(done_now.load());
            origin_ns.store(now_ns());
        }
    }
}

void progress_end() {
    if (!meter.active) return;
    stop_drawing();
    sigaction(SIGWINCH, &old_winch, nullptr);
    meter.active = false;
    erase();
    fatal_set_hook(nullptr);
    interrupt_set_hook(nullptr);
}
