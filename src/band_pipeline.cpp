// The rules of the pipeline, all under one mutex:
//
// - Bands are numbered in the order the decoder hands them in. Band n is
//   decoded into room n % rooms, which is free again once band n - rooms is
//   converted.
// - A band is converted by whichever thread claims it first, in order of
//   number; only that thread touches the band's room and rows meanwhile.
// - Where the sink takes writes, the rows of consecutive bands are gathered
//   in a slot (bands come top first, so a slot fills from its end) until
//   the next band would not fit or not join on; the slot is then handed
//   over, and written as one call once all its bands are converted. Slot n
//   lies in space n % slots, which is free again once slot n - slots is
//   written. Only the thread that writes calls the sink.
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
#include "platform_threads.h"

namespace {

// A band's bitplanes and its pixel rows both stay within 64 KiB, so that
// the rows are still in the processor's cache when they are converted and
// written.
constexpr uint64_t band_planes_most = 64 << 10;
constexpr uint64_t band_pixels_most = 64 << 10;
// Large enough that the calls cost little, small enough that a slot stays in
// the processor's cache; the BODY is read in pieces of the same size.
constexpr uint64_t slot_target = 256 << 10;
constexpr uint64_t read_piece = 256 << 10;
// Below this a picture is written before a thread would have started.
constexpr uint64_t threaded_from = 2 << 20;
// Rooms: one being decoded, one being converted by each thread, and one to
// spare so that the decoder does not wait for a conversion just begun.
constexpr uint32_t threaded_rooms = 4;
// Slots: one being filled, one being written, and one filled waiting, so
// that the filler does not wait for the write in progress.
constexpr uint32_t threaded_slots = 3;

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
    // Whole rows a slot, so that each row's padding, which is never
    // written, lies at the same place whichever slot holds it.
    const uint64_t slot_rows =
        std::max<uint64_t>(plan.band_rows, std::min(slot_target, pixel_bytes) / pixel_row);
    plan.slot_bytes = slot_rows * pixel_row;
    plan.threaded = sink_writes && pixel_bytes >= threaded_from && processors >= 2;
    plan.rooms = plan.threaded ? threaded_rooms : 1;
    plan.slots = plan.threaded ? threaded_slots : 1;
    return plan;
}

struct band_pipeline::shared {
    struct band {
        byte_buffer planes;
        std::unique_ptr<band_notes> notes;  // what begin noted for it
        uint8_t* rows = nullptr;            // where its pixel rows go
        uint32_t first = 0;                 // its first picture row
        uint32_t count = 0;                 // picture rows
        uint64_t slot = UINT64_MAX;         // the slot that holds the rows, if any
        uint64_t done = 0;                  // 1 + the number of the last band converted here
    };
    struct slot {
        uint64_t low = 0, high = 0;  // the pixel bytes it holds
        uint32_t bands = 0, converted = 0;
    };

    pipeline_plan plan;
    uint32_t height;
    uint64_t row_bytes;
    band_conversion conversion;
    bmp_sink& sink;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<band> bands;
    uint64_t taken = 0;    // bands handed in
    uint64_t claimed = 0;  // bands a thread has begun to convert
    std::vector<slot> slots;
    byte_buffer space;     // the slots' bytes, one after the other
    uint64_t filling = 0;  // the slot being filled
    bool open = false;     // and whether it holds a band yet
    uint64_t written = 0;  // slots written
    bool finishing = false;
    bool stopping = false;
    std::exception_ptr failure;

    byte_buffer main_scratch;
    byte_buffer other_scratch;
    std::thread other;
    thread_placement place;

    shared(const pipeline_plan& p, uint32_t h, uint64_t r, band_conversion c, bmp_sink& s)
        : plan(p), height(h), row_bytes(r), conversion(std::move(c)), sink(s), bands(p.rooms) {}

    uint8_t* slot_end(uint64_t n) { return space.data + (n % plan.slots + 1) * plan.slot_bytes; }

    void raise_failure() {
        if (failure) std::rethrow_exception(failure);
    }

    // Converts the oldest band not yet begun; false when there is none.
    bool convert_one(std::unique_lock<std::mutex>& lock, byte_buffer& scratch) {
        if (claimed == taken) return false;
        const uint64_t n = claimed++;
        band& b = bands[n % plan.rooms];
        lock.unlock();
        if (!scratch.data && conversion.scratch_bytes) scratch = new_byte_buffer(conversion.scratch_bytes);
        conversion.convert(b.planes.data, b.rows, b.count, b.notes.get(), scratch.data);
        lock.lock();
        b.done = n + 1;
        if (b.slot != UINT64_MAX) ++slots[b.slot % plan.slots].converted;
        changed.notify_all();
        return true;
    }

    // Writes the oldest slot handed over once its bands are converted;
    // false when there is none.
    bool write_one(std::unique_lock<std::mutex>& lock) {
        // Slots before the one being filled are handed over.
        if (written == filling) return false;
        const slot& s = slots[written % plan.slots];
        if (s.converted != s.bands) return false;
        const uint64_t length = s.high - s.low;
        lock.unlock();
        sink.write(slot_end(written) - length, length, s.low);
        lock.lock();
        ++written;
        changed.notify_all();
        return true;
    }

    // Waits for a change, doing what work there is meanwhile: converting
    // and, unthreaded, writing.
    void work_or_wait(std::unique_lock<std::mutex>& lock) {
        raise_failure();
        if (convert_one(lock, main_scratch)) return;
        if (!plan.threaded && write_one(lock)) return;
        changed.wait(lock);
    }

    void hand_over(std::unique_lock<std::mutex>& lock) {
        if (!open) return;
        open = false;
        ++filling;
        changed.notify_all();
        if (!plan.threaded)
            while (write_one(lock)) {
            }
    }

    // The second thread: writes first, converts when there is nothing to
    // write, and ends once every slot is written after finish, or at once
    // when stopped.
    void run_other() {
        std::unique_lock<std::mutex> lock(mutex);
        try {
            while (!stopping) {
                if (write_one(lock)) {
                    place.check_waits(placed_thread::other);
                    continue;
                }
                if (convert_one(lock, other_scratch)) continue;
                if (finishing && written == filling && claimed == taken) return;
                changed.wait(lock);
            }
        } catch (...) {
            if (!lock.owns_lock()) lock.lock();
            failure = std::current_exception();
            changed.notify_all();
        }
    }

    void stop(bool finish) {
        if (!other.joinable()) return;
        {
            std::lock_guard<std::mutex> guard(mutex);
            (finish ? finishing : stopping) = true;
            changed.notify_all();
        }
        other.join();
        place.give_up(false);
    }
};

band_pipeline::band_pipeline(const pipeline_plan& plan, uint32_t height, uint64_t row_bytes,
                             band_conversion conversion, bmp_sink& sink)
    : s_(std::make_unique<shared>(plan, height, row_bytes, std::move(conversion), sink)) {
    if (!plan.threaded) return;
    s_->space = new_byte_buffer(plan.slots * plan.slot_bytes);
    s_->slots.resize(plan.slots);
    try {
        s_->other = std::thread([s = s_.get()] { s->run_other(); });
    } catch (const std::system_error&) {
        // Without it, each band is converted as it comes.
        s_->plan.threaded = false;
        s_->plan.slots = 1;
        return;
    }
    s_->place.keep_apart(s_->other);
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

void band_pipeline::take(const uint8_t* planes, uint32_t first, uint32_t rows) {
    shared& s = *s_;
    // The band's room is this thread's until the band is handed in.
    shared::band& b = s.bands[s.taken % s.plan.rooms];
    if (s.conversion.begin) {
        if (!b.notes) b.notes = s.conversion.make_notes();
        s.conversion.begin(planes, first, rows, *b.notes);
    }
    std::unique_lock<std::mutex> lock(s.mutex);
    s.raise_failure();
    s.place.check_waits(placed_thread::main);
    b.first = first;
    b.count = rows;
    const uint64_t offset = bmp_band_offset(s.height, s.row_bytes, first, rows);
    const uint64_t length = uint64_t(rows) * s.row_bytes;
    b.slot = UINT64_MAX;
    b.rows = s.sink.rows_at(offset, length);
    if (!b.rows) {
        if (!s.space.data) {
            s.space = new_byte_buffer(s.plan.slots * s.plan.slot_bytes);
            s.slots.resize(s.plan.slots);
        }
        shared::slot* slot = &s.slots[s.filling % s.plan.slots];
        if (s.open && (offset + length != slot->low || slot->high - offset > s.plan.slot_bytes))
            s.hand_over(lock);
        if (!s.open) {
            while (s.filling - s.written >= s.plan.slots) s.work_or_wait(lock);
            slot = &s.slots[s.filling % s.plan.slots];
            *slot = {offset, offset + length, 0, 0};
            s.open = true;
        }
        slot->low = offset;
        ++slot->bands;
        b.slot = s.filling;
        b.rows = s.slot_end(s.filling) - (slot->high - offset);
    }
    ++s.taken;
    s.changed.notify_all();
    if (!s.plan.threaded)
        while (s.convert_one(lock, s.main_scratch)) {
        }
}

void band_pipeline::finish() {
    shared& s = *s_;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.raise_failure();
        while (s.convert_one(lock, s.main_scratch)) {
        }
        s.hand_over(lock);
        // Bands the second thread has begun are finished by it.
        if (!s.plan.threaded)
            while (s.write_one(lock)) {
            }
    }
    s.stop(true);
    s.raise_failure();
}
