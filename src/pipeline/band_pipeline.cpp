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
//   lies in space n % slots, which is free again once all its bytes are
//   written. Only the thread that writes calls the sink.
// - Where the plan aligns writes, a slot is written from the first offset
//   in it that the sink calls aligned; the bytes below (its head) wait and
//   are written with the next slot, whose rows lie just below them, as the
//   second piece of one call: each write then starts at an aligned offset,
//   with no copy of the rows. A slot that no band joins on (the last, the
//   bottom rows beside the headers) is written whole. Its head keeps a
//   slot's space taken until the next slot is written, so aligned writing
//   takes one slot more.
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
#include "pipeline/band_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/console_io.h"
#include "platform/threads.h"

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
// Writes into the file's page cache cost least where they start at a
// multiple of its largest blocks.
constexpr uint64_t write_align = 256 << 10;
// Below this a picture is written before a thread would have started.
constexpr uint64_t threaded_from = 2 << 20;
// Rooms: one being decoded, one being converted by each thread, and three
// to spare. While the second thread writes a slot, the decoder goes on
// through three or four bands; with one to spare it would then convert
// bands itself, the very work the second thread takes from it where the
// decoder is the limit (24 planes: about 5 % slower, with three times the
// context switches, in four rooms than in six).
constexpr uint32_t threaded_rooms = 6;
// Slots: one being filled, one being written, one filled waiting, so that
// the filler does not wait for the write in progress, and one whose head is
// waiting for the next write.
constexpr uint32_t threaded_slots = 4;

}  // namespace

pipeline_plan plan_pipeline(const my_bitmap_header& b, uint64_t pixel_row, bool sink_writes,
                            unsigned processors, uint32_t most_band_rows, uint32_t rows_together) {
    const uint64_t planar_row = uint64_t(plane_row_bytes(b.w)) * b.nPlanes;
    const uint64_t pixel_bytes = pixel_row * b.h;
    const uint64_t rows =
        std::min(planar_row ? band_planes_most / planar_row : band_pixels_most, band_pixels_most / pixel_row);
    pipeline_plan plan{};
    // At least one row a band; the decoder takes no more than the picture has.
    plan.band_rows = static_cast<uint32_t>(std::clamp<uint64_t>(rows, 1, std::max(most_band_rows, 1u)));
    // A row left over at a band's end is converted alone, which for HAM
    // takes as long as a pair.
    if (rows_together > 1 && plan.band_rows > rows_together) plan.band_rows -= plan.band_rows % rows_together;
    plan.read_piece = read_piece;
    // Whole rows a slot, so that each row's padding, which is never
    // written, lies at the same place whichever slot holds it.
    uint64_t slot_rows = std::max<uint64_t>(plan.band_rows, std::min(slot_target, pixel_bytes) / pixel_row);
    // Written at aligned offsets: whole bands up to at least one aligned
    // piece, so that every slot but the last holds an aligned offset to
    // start its write at.
    const bool aligned = sink_writes && pixel_bytes > write_align;
    if (aligned) {
        const uint64_t band_bytes = plan.band_rows * pixel_row;
        slot_rows = plan.band_rows * ((write_align + band_bytes - 1) / band_bytes);
        plan.write_align = write_align;
    }
    plan.slot_bytes = slot_rows * pixel_row;
    plan.threaded = sink_writes && pixel_bytes >= threaded_from && processors >= 2;
    plan.rooms = plan.threaded ? threaded_rooms : 1;
    plan.slots = plan.threaded ? threaded_slots : aligned ? 2 : 1;
    return plan;
}

struct band_pipeline::state {
    struct band {
        byte_buffer planes;
        band_notes notes;            // what its rows start from
        uint8_t* rows = nullptr;     // where its pixel rows go
        uint32_t first = 0;          // its first picture row
        uint32_t count = 0;          // picture rows
        uint64_t slot = UINT64_MAX;  // the slot that holds the rows, if any
        uint64_t converted = 0;      // 1 + the number of the last band converted in this room
    };
    struct slot {
        uint64_t low = 0, high = 0;  // the pixel bytes it holds
        uint32_t bands = 0, converted = 0;
        bool whole = false;  // written with its head: no slot joins on below
    };

    pipeline_plan plan;
    band_converter& conversion;
    bmp_sink& sink;
    bool in_place;  // the sink has the rows in memory, to be built where they go

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<band> bands;
    uint64_t taken = 0;    // bands handed in
    uint64_t claimed = 0;  // bands a thread has begun to convert
    std::vector<slot> slots;
    byte_buffer space;             // the slots' bytes, one after the other
    uint64_t filling = 0;          // the slot being filled
    bool open = false;             // and whether it holds a band yet
    uint64_t written = 0;          // slots written, but for a head that waits
    uint64_t freed = 0;            // slots whose space is free again
    write_piece head{nullptr, 0};  // the head of the last slot written, waiting
    uint64_t head_low = 0;         // and its first pixel byte
    bool finishing = false;
    bool stopping = false;
    std::exception_ptr failure;
    // What a waiting thread waits for, so that it is woken for that alone.
    bool main_waits_room = false;   // a band converted
    uint64_t main_wants_freed = 0;  // this many slots free, if it waits for space
    bool second_waits = false;      // bands to convert or a slot to write

    byte_buffer main_scratch;
    byte_buffer second_scratch;
    std::thread second;
    thread_placement place;

    state(const pipeline_plan& p, band_converter& c, bmp_sink& s)
        : plan(p), conversion(c), sink(s), in_place(s.in_place()), bands(p.rooms) {}

    uint8_t* slot_end(uint64_t n) { return space.data + (n % plan.slots + 1) * plan.slot_bytes; }

    void raise_failure() {
        if (failure) std::rethrow_exception(failure);
    }

    // Converts the oldest band not yet begun, on the second thread where
    // `by_second`; false when there is none.
    bool convert_one(std::unique_lock<std::mutex>& lock, bool by_second) {
        if (claimed == taken) return false;
        const uint64_t n = claimed++;
        band& b = bands[n % plan.rooms];
        lock.unlock();
        byte_buffer& scratch = by_second ? second_scratch : main_scratch;
        if (!scratch.data && conversion.scratch_bytes())
            scratch = new_byte_buffer(conversion.scratch_bytes());
        conversion.convert(b.notes, b.planes.data, b.rows, b.count, scratch.data);
        lock.lock();
        b.converted = n + 1;
        bool writable = false;
        if (b.slot != UINT64_MAX) {
            slot& s = slots[b.slot % plan.slots];
            writable = ++s.converted == s.bands && b.slot < filling;
        }
        if (by_second ? main_waits_room : second_waits && writable) tell(lock);
        return true;
    }

    // Writes the oldest slot handed over once its bands are converted,
    // from its first aligned offset, with the waiting head before it;
    // false when there is none.
    bool write_one(std::unique_lock<std::mutex>& lock) {
        // Slots before the one being filled are handed over.
        if (written == filling) return false;
        const slot& s = slots[written % plan.slots];
        if (s.converted != s.bands) return false;
        const uint8_t* const bytes = slot_end(written) - (s.high - s.low);
        uint64_t from = s.low;
        if (plan.write_align && !s.whole) {
            const uint64_t start = sink.aligned_from(s.low, plan.write_align);
            // A slot short of a whole piece (from a plan that allows it) is
            // written from its start.
            if (start <= s.high) from = start;
        }
        write_piece pieces[2];
        size_t count = 0;
        if (from < s.high) pieces[count++] = {bytes + (from - s.low), s.high - from};
        // The waiting head lies just above this slot's rows.
        const bool joins = head.n && head_low == s.high;
        if (joins) pieces[count++] = head;
        const write_piece alone = joins ? write_piece{nullptr, 0} : head;
        const uint64_t alone_at = head_low;
        lock.unlock();
        if (alone.n) sink.write_pieces(&alone, 1, alone_at);
        if (count) sink.write_pieces(pieces, count, from);
        lock.lock();
        ++written;
        head = {bytes, from - s.low};
        head_low = s.low;
        freed = head.n ? written - 1 : written;
        // Only the filler waits for space, and only it is woken for it.
        if (main_wants_freed && freed >= main_wants_freed) tell(lock);
        return true;
    }

    // Waits for a change, doing what work there is meanwhile: converting
    // and, unthreaded, writing.
    void work_or_wait(std::unique_lock<std::mutex>& lock) {
        raise_failure();
        if (convert_one(lock, false)) return;
        if (!plan.threaded && write_one(lock)) return;
        changed.wait(lock);
    }

    // Wakes the other thread, which waits for what just changed, with the
    // mutex let go, so that it does not wake only to wait for the mutex.
    void tell(std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        changed.notify_all();
        lock.lock();
    }

    // `whole`: no band joins on below this slot's rows.
    void hand_over(std::unique_lock<std::mutex>& lock, bool whole) {
        if (!open) return;
        slots[filling % plan.slots].whole = whole;
        open = false;
        ++filling;
        if (second_waits) tell(lock);
        if (!plan.threaded)
            while (write_one(lock)) {
            }
    }

    // The second thread: writes first, converts when there is nothing to
    // write, and ends once every slot is written after finish, or at once
    // when stopped.
    void run_second() {
        std::unique_lock<std::mutex> lock(mutex);
        try {
            while (!stopping) {
                if (write_one(lock)) {
                    place.check_waits(placed_thread::second);
                    continue;
                }
                if (convert_one(lock, true)) continue;
                if (finishing && written == filling && claimed == taken) return;
                second_waits = true;
                changed.wait(lock);
                second_waits = false;
            }
        } catch (...) {
            if (!lock.owns_lock()) lock.lock();
            failure = std::current_exception();
            changed.notify_all();
        }
    }

    void stop(bool finish) {
        if (!second.joinable()) return;
        {
            std::lock_guard<std::mutex> guard(mutex);
            (finish ? finishing : stopping) = true;
            changed.notify_all();
        }
        second.join();
        place.give_up(false);
    }
};

band_pipeline::band_pipeline(const pipeline_plan& plan, band_converter& conversion, bmp_sink& sink)
    : s_(std::make_unique<state>(plan, conversion, sink)) {
    // A waiting head takes a slot of its own.
    if (s_->plan.slots < 2) s_->plan.write_align = 0;
    if (!plan.threaded) return;
    s_->space = new_byte_buffer(plan.slots * plan.slot_bytes);
    s_->slots.resize(plan.slots);
    try {
        s_->second = std::thread([s = s_.get()] { s->run_second(); });
    } catch (const std::system_error&) {
        // Without it, each band is converted as it comes.
        s_->plan.threaded = false;
        s_->plan.slots = plan.write_align ? 2 : 1;
        return;
    }
    s_->place.keep_apart(s_->second);
}

band_pipeline::~band_pipeline() {
    s_->stop(false);
}

uint8_t* band_pipeline::room(uint64_t bytes) {
    state& s = *s_;
    std::unique_lock<std::mutex> lock(s.mutex);
    const uint64_t n = s.taken;
    state::band& b = s.bands[n % s.plan.rooms];
    while (n >= s.plan.rooms && b.converted != n - s.plan.rooms + 1) {
        s.main_waits_room = true;
        s.work_or_wait(lock);
    }
    s.main_waits_room = false;
    lock.unlock();
    if (b.planes.length != bytes)
        b.planes = new_byte_buffer(bytes);
    else if (bytes)
        std::memset(b.planes.data, 0, static_cast<size_t>(bytes));
    return b.planes.data;
}

void band_pipeline::take(const uint8_t* planes, uint32_t first, uint32_t rows) {
    state& s = *s_;
    // The band's room is this thread's until the band is handed in.
    state::band& b = s.bands[s.taken % s.plan.rooms];
    s.conversion.note(planes, first, rows, b.notes);
    std::unique_lock<std::mutex> lock(s.mutex);
    s.raise_failure();
    s.place.check_waits(placed_thread::main);
    b.first = first;
    b.count = rows;
    const uint64_t offset = s.sink.offset_of(first, rows);
    const uint64_t length = uint64_t(rows) * s.sink.row_bytes();
    b.slot = UINT64_MAX;
    // Only a sink that builds rows in place is asked where: one that takes writes is
    // the writing thread's.
    b.rows = s.in_place ? s.sink.rows_at(offset, length) : nullptr;
    if (!b.rows) {
        if (!s.space.data) {
            s.space = new_byte_buffer(s.plan.slots * s.plan.slot_bytes);
            s.slots.resize(s.plan.slots);
        }
        state::slot* slot = &s.slots[s.filling % s.plan.slots];
        const bool joins = offset + length == slot->low;
        if (s.open && (!joins || slot->high - offset > s.plan.slot_bytes)) s.hand_over(lock, !joins);
        if (!s.open) {
            // Threaded, the filler waits here only where the writes are
            // the limit: it is woken once two slots are free, not one, to
            // fill both, so that each wake serves two writes.
            while (s.filling - s.freed >= s.plan.slots) {
                s.main_wants_freed = s.filling - s.plan.slots + (s.plan.slots >= 3 ? 2 : 1);
                s.work_or_wait(lock);
            }
            s.main_wants_freed = 0;
            slot = &s.slots[s.filling % s.plan.slots];
            *slot = {offset, offset + length, 0, 0, false};
            s.open = true;
        }
        slot->low = offset;
        ++slot->bands;
        b.slot = s.filling;
        b.rows = s.slot_end(s.filling) - (slot->high - offset);
    }
    ++s.taken;
    if (s.plan.threaded) {
        // The second thread is woken for two bands at a time: a wake costs
        // this thread, which decodes, about as much as converting a band.
        if (s.second_waits && s.taken - s.claimed >= 2) s.tell(lock);
        return;
    }
    while (s.convert_one(lock, false)) {
    }
}

void band_pipeline::finish() {
    state& s = *s_;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.raise_failure();
        while (s.convert_one(lock, false)) {
        }
        s.hand_over(lock, true);
        // Bands the second thread has begun are finished by it.
        if (!s.plan.threaded)
            while (s.write_one(lock)) {
            }
    }
    s.stop(true);
    s.raise_failure();
}
