// _narvo.member_rows and _narvo.MemberRows: one container's table handed to
// Python in chunks while a thread of its own rebuilds it, so that a reader
// takes the first rows while the rest are still being rebuilt.
//
// member_rows(container, threads) does what narvo_decompress does up to the
// rebuild (api/unpack.h: the stream decoded on liblzma's threads, the
// COLT1 text validated against the header), with the GIL released, and
// raises its refusal as narvo_decompress words it. It then starts the
// rebuild (colt1_rebuild_threaded, on the rebuild threads the request
// gives) on a thread of its own, whose sink copies the CSV into chunks of
// CHUNK_BYTES and queues them; the thread waits while QUEUE_CHUNKS chunks
// wait for the reader, so that besides the text and the plan a member holds
// at most that many chunks, the one being filled, the reader's and the
// rebuild's own slots (two pieces of about 1 MiB a thread).
//
// Threads and what they own:
//  - the rebuild thread: the text and the plan (it releases them when the
//    rebuild ends) and the chunk being filled; it never takes the GIL;
//  - the queue of made chunks, `done`, `status` and `stop`: shared, under
//    `lock`; a chunk taken from the queue belongs to the reader (a Buffer);
//  - the MemberRows record: one Python thread at a time (the reader); its
//    destructor stops and joins the rebuild thread.
#include <pybind11/pybind11.h>

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "api/module.h"
#include "binding.h"
#include "narvo.h"

namespace py = pybind11;

namespace {

constexpr size_t CHUNK_BYTES = size_t{1} << 20;
constexpr size_t QUEUE_CHUNKS = 8;
// The sink's window, which only the rebuild on one thread fills (the
// threaded rebuild hands its pieces over whole).
constexpr size_t WINDOW_BYTES = size_t{256} << 10;
// What the sink returns once the reader has gone: the rebuild stops.
constexpr int STOPPED = 2;

constexpr const char* MSG_NO_MEMORY_TEXT = "out of memory";

struct Rows {
    std::unique_ptr<UnpackedTable> table; // the rebuild thread's while it runs
    pthread_t thread{};
    bool started = false;

    std::mutex lock;
    std::condition_variable changed;
    std::deque<narvo_buffer> ready; // made chunks, in order
    bool done = false;              // the rebuild has ended
    int status = 0;                 // its result once done: 0, or a failure
    bool stop = false;              // the reader has gone

    narvo_buffer filling{nullptr, 0}; // the rebuild thread's chunk being filled

    Rows() = default;
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;
    ~Rows() { close(); }

    // Stops the rebuild thread (after the piece it is handing over) and
    // waits for it; releases the chunks nobody took. Called with or
    // without the GIL: the thread never takes it.
    void close() {
        {
            std::lock_guard<std::mutex> hold(lock);
            stop = true;
        }
        changed.notify_all();
        if (started) pthread_join(thread, nullptr);
        started = false;
        std::lock_guard<std::mutex> hold(lock);
        for (narvo_buffer& b : ready) narvo_free(&b);
        ready.clear();
        done = true;
    }

    // The sink's flush on the rebuild thread: copies `n` bytes into
    // chunks, queueing each full one (waiting while the queue is full).
    int put(const unsigned char* data, uint64_t n) {
        while (n > 0) {
            if (filling.data == nullptr) {
                filling.data = static_cast<unsigned char*>(std::malloc(CHUNK_BYTES));
                if (filling.data == nullptr) return -1;
                filling.size = 0;
            }
            const size_t room = CHUNK_BYTES - filling.size;
            const size_t take = n < room ? static_cast<size_t>(n) : room;
            std::memcpy(filling.data + filling.size, data, take);
            filling.size += take;
            data += take;
            n -= take;
            if (filling.size == CHUNK_BYTES && !queue(false)) return STOPPED;
        }
        return 0;
    }

    // Queues the chunk being filled (when it holds any byte); with `last`,
    // says the rebuild has ended with `result`. False when the reader has
    // gone (the chunk is then released).
    bool queue(bool last, int result = 0) {
        std::unique_lock<std::mutex> hold(lock);
        if (!last) changed.wait(hold, [&] { return stop || ready.size() < QUEUE_CHUNKS; });
        const bool gone = stop;
        if (filling.data != nullptr && filling.size > 0 && !gone && result == 0) {
            ready.push_back(filling);
        } else {
            narvo_free(&filling);
        }
        filling = narvo_buffer{nullptr, 0};
        if (last) {
            done = true;
            status = result;
        }
        hold.unlock();
        changed.notify_all();
        return !gone;
    }

    // The next chunk (empty at the end); raises NarvoMemoryError when the
    // rebuild ran out of memory, after the chunks made before.
    py::object next() {
        narvo_buffer got{nullptr, 0};
        int failure = 0;
        {
            py::gil_scoped_release unlocked;
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&] { return !ready.empty() || done; });
            if (!ready.empty()) {
                got = ready.front();
                ready.pop_front();
            } else {
                failure = status;
            }
        }
        changed.notify_all();
        if (got.data != nullptr) {
            Buffer chunk;
            chunk.buf = got;
            return py::cast(std::move(chunk));
        }
        if (failure != 0) {
            narvo_error err{};
            err.code = NARVO_ERROR_MEMORY;
            std::strcpy(err.message, MSG_NO_MEMORY_TEXT);
            raise_narvo_error(err);
        }
        return py::none();
    }
};

int put_rows(void* ctx, const unsigned char* data, uint64_t n) { return static_cast<Rows*>(ctx)->put(data, n); }

void* rebuild_rows(void* arg) {
    Rows& r = *static_cast<Rows*>(arg);
    int rc = -1;
    if (auto* window = static_cast<unsigned char*>(std::malloc(WINDOW_BYTES)); window != nullptr) {
        ByteSink sink{window, WINDOW_BYTES, put_rows, &r};
        rc = colt1_rebuild_threaded(&r.table->plan, &sink, r.table->rebuild_threads);
        std::free(window);
    }
    std::free(r.table->colt);
    r.table.reset();
    r.queue(true, rc == STOPPED ? 0 : rc);
    return nullptr;
}

// member_rows(container, threads) -> MemberRows: the container decoded and
// checked, its rebuild started.
std::unique_ptr<Rows> member_rows(py::handle container, int threads) {
    InputView in(container);
    std::unique_ptr<narvo_dctx, void (*)(narvo_dctx*)> ctx(narvo_dctx_create(), narvo_dctx_free);
    if (!ctx) throw std::bad_alloc();
    set_decompression(ctx.get(), threads);
    auto rows = std::make_unique<Rows>();
    rows->table = std::make_unique<UnpackedTable>();
    narvo_error err{};
    int rc;
    {
        py::gil_scoped_release unlocked;
        rc = api_unpack_table(ctx.get(), in.data(), in.size(), rows->table.get(), &err);
        if (rc == NARVO_OK) {
            rows->started = start_quiet_thread(&rows->thread, rebuild_rows, rows.get());
            if (!rows->started) {
                std::free(rows->table->colt);
                rows->table.reset();
                err.code = rc = NARVO_ERROR_MEMORY;
                std::strcpy(err.message, MSG_NO_MEMORY_TEXT);
            }
        }
    }
    if (rc != NARVO_OK) raise_narvo_error(err);
    return rows;
}

} // namespace

// Adds member_rows and MemberRows to the module `m` (called from its init).
void register_member_rows(py::module_& m) {
    py::class_<Rows, std::unique_ptr<Rows>>(m, "MemberRows",
                                            "One container's table in chunks, rebuilt on a thread of its own.")
        .def("next", &Rows::next, "next() -> Buffer | None: the next chunk of the table, None at its end.")
        .def(
            "close",
            [](Rows& r) {
                py::gil_scoped_release unlocked;
                r.close();
            },
            "close() -> None: stops the rebuild and releases the chunks not taken.");
    m.attr("MEMBER_ROWS_CHUNK") = CHUNK_BYTES;
    m.def("member_rows", &member_rows, py::arg("container"), py::arg("threads"),
          "member_rows(container, threads) -> MemberRows: the container decoded and checked (NarvoError as "
          "decompress raises it), its table rebuilt on a thread of its own into a short queue of chunks.");
}
