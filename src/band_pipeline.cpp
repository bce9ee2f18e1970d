// The rules of the pipeline, all under one mutex:
//
// - Bands are numbered in the order the decoder hands them in. Band n is
//   decoded into room n % rooms, which is free again once band n - rooms is
//   converted.
// - A band is converted and written by whichever thread claims it first, in
//   order of number; only that thread touches the band's room and rows
//   meanwhile. Each thread converts into rows of its own, so that the rows
//   are still in its processor's cache when they are written.
// - Bands are written in order of number, one write each, and only by the
//   thread whose turn it is: the sink is used by one thread at a time, in
//   the order a single thread would use it.
// - A failure of the second thread is kept and raised by the first at its
//   next wait, or at finish.
//
// Threaded, the main thread may be kept on the processor it started on and
// the second thread on the others (the platform layer places them), so that
// neither waits for a processor the other has just left: on an idle machine
// this makes the hand-overs cheap.
// A thread that is kept waiting for its processor (preempted by another
// program) gives the placement up at once for both, so on a busy machine
// both run wherever the scheduler finds room.
#include "band_pipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "bmp_format.h"
#include "bmp_writer.h"
#include "console_io.h"
#include "platform.h"

namespace {

// A band's bitplanes stay within 256 KiB and its pixel rows within 512 KiB:
// large enough that a write costs little and a band is worth a hand-over
// between the threads, small enough that the band's planes and rows stay in
// the processor's cache while it is converted and written. The BODY is read
// in pieces of 256 KiB.
constexpr uint64_t band_planes_most = 256 << 10;
constexpr uint64_t band_pixels_most = 512 << 10;
constexpr uint64_t read_piece = 256 << 10;
// Below this a picture is written before a thread would have started.
constexpr uint64_t threaded_from = 2 << 20;
// How long a thread watches for a change before it sleeps.
constexpr std::chrono::microseconds watching{200};

// Tells the processor that this thread is waiting in a loop.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Rooms: one being decoded, one being converted by each thread, and one to
// spare so that the decoder does not wait for a conversion just begun.
constexpr uint32_t threaded_rooms = 4;

}  // namespace

pipeline_plan plan_pipeline(const my_bitmap_header& b, bool sink_writes, unsigned processors,
                            uint32_t most_band_rows) {
    const uint64_t planar_row = uint64_t(plane_row_bytes(b.w)) * b.nPlanes;
    const uint64_t pixel_row = uint64_t(bmp_row_bytes(b.w));
    const uint64_t pixel_bytes = pixel_row * b.h;
    const uint64_t rows =
        std::min(planar_row ? band_planes_most / planar_row : band_pixels_most, band_pixels_most / pixel_row);
    pipeline_plan plan{};
    // At least one row a band; the decoder takes no more than the picture has.
    plan.band_rows = static_cast<uint32_t>(std::clamp<uint64_t>(rows, 1, std::max(most_band_rows, 1u)));
    plan.read_piece = read_piece;
    plan.threaded = sink_writes && pixel_bytes >= threaded_from && processors >= 2;
    plan.rooms = plan.threaded ? threaded_rooms : 1;
    return plan;
}

struct band_pipeline::shared {
    struct band {
        byte_buffer planes;
        std::unique_ptr<band_palettes> palettes;  // what begin noted for it
        uint8_t* rows = nullptr;                  // the sink's room for its rows, if the sink gives room
        uint32_t first = 0;                       // its first picture row
        uint32_t count = 0;                       // picture rows
        uint64_t done = 0;                        // 1 + the number of the last band converted here
    };
    // What one thread converts with: its own rows and scratch space.
    struct worker {
        byte_buffer rows;
        byte_buffer scratch;
    };

    pipeline_plan plan;
    uint32_t height;
    uint64_t row_bytes;
    band_conversion conversion;
    bmp_sink& sink;

    std::mutex mutex;
    std::condition_variable changed;
    // Counts the changes, so that a waiting thread can watch for the next
    // one without the mutex; only sleeping threads are woken.
    std::atomic<uint64_t> changes{0};
    int sleeping = 0;
    std::vector<band> bands;
    uint64_t taken = 0;    // bands handed in
    uint64_t claimed = 0;  // bands a thread has begun to convert
    uint64_t written = 0;  // bands written (or converted in place)
    bool finishing = false;
    bool stopping = false;
    std::exception_ptr failure;

    worker main_worker;
    worker other_worker;
    std::thread other;
    thread_placement place;
    long main_waits = 0;
    bool watch = false;  // whether waits begin by watching for the change

    shared(const pipeline_plan& p, uint32_t h, uint64_t r, band_conversion c, bmp_sink& s)
        : plan(p), height(h), row_bytes(r), conversion(std::move(c)), sink(s), bands(p.rooms) {}

    // Under the mutex, after a change that another thread may wait for.
    void signal() {
        changes.fetch_add(1, std::memory_order_release);
        if (sleeping) changed.notify_all();
    }

    // Under the mutex: returns after a change, or sooner. Where the machine
    // was idle as the picture began, a thread first watches for the change
    // for a while, as waking a sleeping thread costs the waker and the woken
    // more than most waits last; on a busy machine it sleeps at once,
    // leaving the processor to others.
    void wait(std::unique_lock<std::mutex>& lock) {
        const uint64_t seen = changes.load(std::memory_order_relaxed);
        if (watch) {
            lock.unlock();
            watch_for_change(seen);
            lock.lock();
            // A change made between the watch and the lock woke no one.
            if (changes.load(std::memory_order_relaxed) != seen) return;
        }
        ++sleeping;
        changed.wait(lock);
        --sleeping;
    }

    void watch_for_change(uint64_t seen) const {
        const auto until = std::chrono::steady_clock::now() + watching;
        for (;;) {
            for (int i = 0; i < 64; ++i) {
                if (changes.load(std::memory_order_acquire) != seen) return;
                spin_pause();
            }
            if (std::chrono::steady_clock::now() >= until) return;
        }
    }

    void raise_failure() {
        if (failure) std::rethrow_exception(failure);
    }

    // Converts the oldest band not yet begun and writes it once the bands
    // before it are written; false when there is none. On the second thread
    // it gives up, leaving the band unwritten, when the pipeline stops.
    bool convert_one(std::unique_lock<std::mutex>& lock, worker& w, bool is_main) {
        if (claimed == taken) return false;
        const uint64_t n = claimed++;
        band& b = bands[n % plan.rooms];
        const uint64_t length = uint64_t(b.count) * row_bytes;
        const uint64_t offset = bmp_band_offset(height, row_bytes, b.first, b.count);
        uint8_t* rows = b.rows;
        const bool in_place = rows != nullptr;
        lock.unlock();
        if (!in_place) {
            if (w.rows.length < length) w.rows = new_byte_buffer(length);
            rows = w.rows.data;
        }
        if (!w.scratch.data && conversion.scratch_bytes)
            w.scratch = new_byte_buffer(conversion.scratch_bytes);
        conversion.convert(b.planes.data, rows, b.count, b.palettes.get(), w.scratch.data);
        lock.lock();
        b.done = n + 1;
        signal();
        while (written != n) {
            if (is_main) raise_failure();
            if (stopping) return false;
            wait(lock);
        }
        if (!in_place) {
            lock.unlock();
            sink.write(rows, length, offset);
            lock.lock();
        }
        written = n + 1;
        signal();
        return true;
    }

    // Waits for a change, converting and writing a band meanwhile if there
    // is one.
    void work_or_wait(std::unique_lock<std::mutex>& lock) {
        raise_failure();
        if (convert_one(lock, main_worker, true)) return;
        wait(lock);
    }

    // The second thread: converts and writes bands as they come, and ends
    // once every band is written after finish, or at once when stopped.
    void run_other() {
        std::unique_lock<std::mutex> lock(mutex);
        try {
            // Counted from the first band on, once the placement (which
            // may move this thread) is made.
            long before = -1;
            while (!stopping) {
                if (convert_one(lock, other_worker, false)) {
                    const long waits = place.apart() ? platform_thread_waits() : 0;
                    if (before < 0) before = waits;
                    if (waits != before) place.give_up();
                    continue;
                }
                if (stopping || (finishing && written == taken)) return;
                wait(lock);
            }
        } catch (...) {
            if (!lock.owns_lock()) lock.lock();
            failure = std::current_exception();
            signal();
        }
    }

    void stop(bool finish) {
        if (!other.joinable()) return;
        {
            std::lock_guard<std::mutex> guard(mutex);
            (finish ? finishing : stopping) = true;
            signal();
        }
        other.join();
        place.give_up(false);
    }
};

band_pipeline::band_pipeline(const pipeline_plan& plan, uint32_t height, uint64_t row_bytes,
                             band_conversion conversion, bmp_sink& sink)
    : s_(std::make_unique<shared>(plan, height, row_bytes, std::move(conversion), sink)) {
    if (!plan.threaded) return;
    try {
        s_->other = std::thread([s = s_.get()] { s->run_other(); });
    } catch (const std::system_error&) {
        // Without it, each band is converted and written as it comes.
        s_->plan.threaded = false;
        return;
    }
    s_->place.keep_apart(s_->other);
    s_->main_waits = platform_thread_waits();
    // The placement is made only on an idle machine; it may be given up
    // later for a moment's preemption, which is no reason to sleep.
    s_->watch = s_->place.apart();
}

band_pipeline::~band_pipeline() {
    s_->stop(false);
}

uint8_t* band_pipeline::room(uint64_t bytes) {
    shared& s = *s_;
    std::unique_lock<std::mutex> lock(s.mutex);
    const uint64_t n = s.taken;
    shared::band& b = s.bands[n % s.plan.rooms];
    while (n >= s.plan.rooms && b.done != n - s.plan.rooms + 1) s.work_or_wait(lock);
    lock.unlock();
    if (b.planes.length != bytes)
        b.planes = new_byte_buffer(bytes);
    else if (bytes)
        std::memset(b.planes.data, 0, static_cast<size_t>(bytes));
    return b.planes.data;
}

void band_pipeline::take(const uint8_t*, uint32_t first, uint32_t rows) {
    shared& s = *s_;
    // The band's room is this thread's until the band is handed in.
    shared::band& b = s.bands[s.taken % s.plan.rooms];
    if (s.conversion.begin) {
        if (!b.palettes) b.palettes = std::make_unique<band_palettes>();
        s.conversion.begin(first, rows, *b.palettes);
    }
    std::unique_lock<std::mutex> lock(s.mutex);
    s.raise_failure();
    if (s.place.apart() && platform_thread_waits() != s.main_waits) s.place.give_up();
    b.first = first;
    b.count = rows;
    b.rows =
        s.sink.rows_at(bmp_band_offset(s.height, s.row_bytes, first, rows), uint64_t(rows) * s.row_bytes);
    ++s.taken;
    s.signal();
    if (!s.plan.threaded)
        while (s.convert_one(lock, s.main_worker, true)) {
        }
}

void band_pipeline::finish() {
    shared& s = *s_;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.raise_failure();
        while (s.convert_one(lock, s.main_worker, true)) {
        }
        // Bands the second thread has begun are finished by it.
    }
    s.stop(true);
    s.raise_failure();
}
