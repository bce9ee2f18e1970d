// The rules of the pipeline, all under one mutex:
//
// - The file is cut into pieces at the multiples of the plan's piece bytes
//   (its headers counted), and each piece goes out in one write. Pieces are
//   numbered in the order the decoder reaches them: bands come top rows
//   first, and the top rows lie at the file's end.
// - Bands are numbered in the order the decoder hands them in. A band
//   belongs to the piece that holds its last byte, the first it reaches;
//   its rows may reach into the pieces after it.
// - A piece is taken by one thread, which converts the bands that belong
//   to it, in order, into row buffers of its own, and takes no other piece
//   before it is done with them. Threads take pieces in order, each as soon
//   as its first band comes; the decoder, which alone hands bands in, takes
//   one only where none of its rooms is free.
// - A piece is written, in one call, by the thread whose conversion makes
//   the last of its bytes: nearly always the one that took it, so that its
//   rows are still in that processor's cache. Only one thread writes at a
//   time.
// - A band's room is free again once the band is converted; its row buffer
//   once every piece its rows reach is written. A thread holds the bands of
//   at most two pieces: the one it works on, and one that waits for the
//   last band of the piece before it, whose thread is still at work.
// - A failure on another thread is kept and raised by the decoder at its
//   next wait, or at finish.
//
// Where the machine has a processor for each thread, each is kept on its
// own (the platform layer places them), and a thread that waits spins a
// little before it sleeps: both make a hand-over cheap. A thread kept
// waiting for its processor (by another program) gives that up for all of
// them, and they run wherever the system puts them.
#include "pipeline/band_pipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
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
// Large enough that the calls cost little, small enough that a piece stays
// in the processor's cache; writes into the file's page cache cost least
// where they start at a multiple of its largest blocks. The BODY is read in
// pieces of the same size.
constexpr uint64_t write_piece_bytes = 256 << 10;
constexpr uint64_t read_piece = 256 << 10;
constexpr uint64_t none = UINT64_MAX;
// What all the rooms' planes and notes may take together.
constexpr uint64_t rooms_most_bytes = 2 << 20;
// How long a waiting thread spins before it sleeps, where each thread has a
// processor of its own: a little longer than a hand-over between two
// processors takes when the other sleeps.
constexpr auto spin_time = std::chrono::microseconds(40);

// Threads beyond four would wait for the decoder or the writes on every
// kind of picture.
constexpr unsigned most_threads = 4;
// Writing a byte into the file's page cache, and reading one from it, in
// nanoseconds as band_costs counts; what each thread but the first costs
// to start and to hand its first bands over; and how much of a thread's
// work each more thread takes over, the hand-overs counted.
constexpr double write_byte = 0.11;
constexpr double read_byte = 0.03;
constexpr double shared = 0.75;
constexpr double thread_start = 700e3;

// The fewest threads, up to `most`, within 5 % of the least time the
// picture could take: reading and decoding go in order on one thread and
// writing is one stream into the file, the rest shared among them.
unsigned threads_that_pay(const my_bitmap_header& b, uint64_t pixel_bytes, unsigned most,
                          const band_costs& c) {
    const double planar = double(plane_row_bytes(b.w)) * b.nPlanes * b.h;
    const double read = planar * read_byte;
    const double decode = read + planar * c.decode_byte;
    const double write = double(pixel_bytes) * write_byte;
    const double all = read + write + planar * c.decode_byte + double(b.w) * b.h * c.convert_pixel;
    const auto time_with = [&](unsigned t) {
        return t == 1 ? all
                      : std::max({write, decode, all / (1 + shared * (t - 1))}) + (t - 1) * thread_start;
    };
    double least = all;
    for (unsigned t = 2; t <= most; ++t) least = std::min(least, time_with(t));
    unsigned t = 1;
    while (t < most && time_with(t) > least * 1.05) ++t;
    return t;
}

// Takes the mutex behind `lock`: briefly tries first, as it is held for
// moments only, where waiting for it asleep would cost more.
void acquire(std::unique_lock<std::mutex>& lock) {
    for (unsigned k = 0; k < 200; ++k)
        if (lock.try_lock()) return;
    lock.lock();
}

// Asks `done` again and again for spin_time at most; whether it said yes.
template <class Done>
bool spin_until(const Done& done) {
    const auto until = std::chrono::steady_clock::now() + spin_time;
    for (unsigned k = 1;; ++k) {
        if (done()) return true;
        if (k % 64 == 0 && std::chrono::steady_clock::now() > until) return false;
    }
}

}  // namespace

pipeline_plan plan_pipeline(const my_bitmap_header& b, uint64_t pixel_row, bool sink_writes,
                            unsigned processors, uint32_t most_band_rows, uint32_t rows_together,
                            const band_costs& costs) {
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
    // A picture of one piece goes out in one write, from the headers on.
    plan.piece_bytes = pixel_bytes > write_piece_bytes ? write_piece_bytes : 2 * write_piece_bytes;
    plan.threads =
        sink_writes ? threads_that_pay(b, pixel_bytes, std::min(processors, most_threads), costs) : 1;
    plan.rooms = 1;
    if (plan.threads > 1) {
        // Enough bands for every thread's piece and one more each, within
        // what the bands' planes and notes may take.
        const uint64_t band_bytes = pixel_row * plan.band_rows;
        const uint64_t per_piece = (plan.piece_bytes + band_bytes - 1) / band_bytes + 1;
        const uint64_t room_bytes = std::max<uint64_t>(planar_row * plan.band_rows + costs.notes_bytes, 1);
        plan.rooms = static_cast<uint32_t>(std::clamp<uint64_t>(
            std::min(per_piece * (plan.threads + 2), rooms_most_bytes / room_bytes), plan.threads + 1, 256));
    }
    return plan;
}

struct band_pipeline::state {
    // Bitplanes of a band as the decoder filled them, and what its rows
    // start from.
    struct room {
        byte_buffer planes;
        band_notes notes;
    };
    struct band {
        uint32_t first = 0, count = 0;  // its picture rows
        uint64_t low = 0, high = 0;     // its pixel bytes
        uint64_t piece = 0;             // the piece it belongs to
        uint32_t room = 0;              // where its planes are, until converted
        bool converted = false;
        uint8_t* rows = nullptr;  // its pixel rows, bottom row first, once converted
        uint32_t thread = 0;      // whose row buffer holds them
        uint32_t unwritten = 0;   // pieces its rows reach, not yet written
    };
    struct piece {
        uint64_t low = 0, high = 0;  // its pixel bytes
        uint64_t top = none;         // the first band that reaches it
        uint64_t first = none;       // the first band that belongs to it
        uint64_t end = none;         // one past the last, once known
        uint64_t next = none;        // the next of them to convert
        uint64_t converted = 0;      // of its bytes
        int32_t owner = -1;          // the thread that took it
        bool ready = false;          // all its bytes converted, for its thread to write
        bool written = false;
    };
    // A thread that converts and writes: this one is thread 0.
    struct worker {
        byte_buffer memory;  // its row buffers, then its scratch
        std::vector<uint8_t*> free_rows;
        uint8_t* scratch = nullptr;
        std::vector<write_piece> parts;  // of the piece it writes
        std::condition_variable wake;
        bool sleeping = false;
        uint64_t piece = none;        // the piece it works on
        uint32_t unwritten = 0;       // pieces it took, not yet written
        std::vector<uint64_t> ready;  // of them, those another thread's band made whole
        std::thread thread;
    };

    pipeline_plan plan;
    band_converter& conversion;
    bmp_sink& sink;
    bool in_place;  // the sink has the rows in memory, to be built where they go
    uint64_t pixel_bytes;
    uint64_t band_bytes;  // pixel bytes of the largest band
    uint64_t top_piece;   // the file's piece that holds the last pixel byte
    uint32_t buffers;     // row buffers a thread holds
    uint32_t batch;       // bands a sleeping thread is woken for at once

    std::mutex mutex;
    std::mutex writing;  // held by the one thread that writes
    std::vector<room> rooms;
    std::vector<uint32_t> free_rooms;
    uint32_t decoding = 0;   // the room the decoder fills
    std::deque<band> bands;  // from band number bands_from on
    uint64_t bands_from = 0;
    std::deque<piece> pieces;  // from piece number pieces_from on
    uint64_t pieces_from = 0;
    uint64_t taken = 0;      // bands handed in
    uint64_t claim = 0;      // the next piece to take
    uint64_t open_from = 0;  // the first piece more bands may belong to
    bool main_waits_room = false;
    uint64_t written = 0;
    uint64_t piece_count;
    bool finishing = false;
    bool stopping = false;
    std::exception_ptr failure;
    std::vector<std::unique_ptr<worker>> workers;
    thread_placement place;
    // Counts every change a waiting thread may be waiting for, so that a
    // spinning one sees it without the mutex.
    std::atomic<uint64_t> changes{0};

    state(const pipeline_plan& p, band_converter& c, bmp_sink& s)
        : plan(p),
          conversion(c),
          sink(s),
          in_place(s.in_place()),
          pixel_bytes(s.row_bytes() * s.height()),
          band_bytes(s.row_bytes() * std::min<uint64_t>(p.band_rows, s.height())),
          top_piece(pixel_bytes ? s.piece_of(pixel_bytes - 1, p.piece_bytes) : 0),
          rooms(std::max(p.rooms, 1u)),
          piece_count(pixel_bytes ? top_piece - s.piece_of(0, p.piece_bytes) + 1 : 0) {
        for (uint32_t r = static_cast<uint32_t>(rooms.size()); r-- > 0;) free_rooms.push_back(r);
        // The bands of one piece, and a band that reaches into it from above.
        const uint64_t a_piece = std::min(pixel_bytes, p.piece_bytes);
        const uint64_t per_piece = band_bytes ? (a_piece + band_bytes - 1) / band_bytes + 1 : 1;
        // A wake costs the thread that wakes another about as much as a few
        // bands: a sleeping thread is woken for half a piece's bands at once.
        batch = static_cast<uint32_t>(std::clamp<uint64_t>(per_piece / 2, 1, std::max(p.rooms / 2, 1u)));
        const uint64_t bands_in_all = (s.height() + p.band_rows - 1) / std::max(p.band_rows, 1u);
        buffers = static_cast<uint32_t>(std::min<uint64_t>(
            std::max(p.threads, 1u) > 1 ? 2 * per_piece + 2 : per_piece + 1, bands_in_all + 1));
        // Whatever a thread keeps is made here, on this thread, so that the
        // others ask the memory allocator nothing.
        for (uint32_t t = 0; t < std::max(p.threads, 1u); ++t) {
            workers.push_back(std::make_unique<worker>());
            workers.back()->free_rows.reserve(buffers);
            workers.back()->parts.reserve(buffers + 1);
            workers.back()->ready.reserve(buffers);
        }
    }

    band& band_at(uint64_t n) { return bands[n - bands_from]; }
    piece& piece_at(uint64_t k) { return pieces[k - pieces_from]; }
    uint64_t piece_number(uint64_t offset) const {
        return top_piece - sink.piece_of(offset, plan.piece_bytes);
    }

    void raise_failure() {
        if (failure) std::rethrow_exception(failure);
    }

    // A thread's row buffers and scratch, made by the thread itself, so
    // that its memory is first touched where it is used.
    void equip(worker& w) {
        const uint64_t scratch = conversion.scratch_bytes();
        const uint64_t rows = in_place ? 0 : uint64_t(buffers) * band_bytes;
        // Only the buffers it uses take memory: it reuses the last freed.
        byte_buffer memory = new_byte_buffer(rows + scratch, false);
        std::lock_guard<std::mutex> guard(mutex);
        w.memory = std::move(memory);
        if (!in_place)
            for (uint32_t k = buffers; k-- > 0;) w.free_rows.push_back(w.memory.data + k * band_bytes);
        w.scratch = scratch ? w.memory.data + rows : nullptr;
    }

    // Something a waiting thread may wait for changed: `who` (a thread's
    // bit each), where they sleep, are woken (with the mutex let go, so that
    // they do not wake only to wait for it); those that spin see it.
    void tell(std::unique_lock<std::mutex>& lock, uint64_t who) {
        changes.fetch_add(1, std::memory_order_release);
        uint64_t sleeping = 0;
        for (size_t t = 0; t < workers.size(); ++t)
            if (workers[t]->sleeping && (who >> t & 1)) sleeping |= uint64_t{1} << t;
        if (!sleeping) return;
        lock.unlock();
        for (size_t t = 0; t < workers.size(); ++t)
            if (sleeping >> t & 1) workers[t]->wake.notify_one();
        acquire(lock);
    }
    static uint64_t thread_bit(uint32_t t) { return uint64_t{1} << t; }
    uint64_t all_threads() const { return (uint64_t{1} << workers.size()) - 1; }
    // The threads whose pieces have bands come that they have not begun.
    uint64_t owners_of_waiting_bands() {
        uint64_t who = 0;
        for (size_t t = 1; t < workers.size(); ++t) {
            const worker& w = *workers[t];
            if (w.piece != none && piece_at(w.piece).next < taken)
                who |= thread_bit(static_cast<uint32_t>(t));
        }
        return who;
    }
    // One of the threads but this one that sleeps with nothing to do, if any.
    uint64_t one_idle() const {
        for (size_t t = 1; t < workers.size(); ++t)
            if (workers[t]->sleeping && workers[t]->piece == none)
                return thread_bit(static_cast<uint32_t>(t));
        return 0;
    }

    // Waits for a change: spins for a while where each thread has its own
    // processor, then sleeps until told.
    void wait(std::unique_lock<std::mutex>& lock, uint32_t t) {
        if (place.apart()) {
            const uint64_t seen = changes.load(std::memory_order_acquire);
            lock.unlock();
            spin_until([&] { return changes.load(std::memory_order_acquire) != seen; });
            acquire(lock);
            if (changes.load(std::memory_order_acquire) != seen) return;
        }
        worker& w = *workers[t];
        w.sleeping = true;
        w.wake.wait(lock);
        w.sleeping = false;
    }

    void take(uint32_t t, uint64_t k) {
        piece& p = piece_at(k);
        p.owner = static_cast<int32_t>(t);
        p.next = p.first;
        workers[t]->piece = k;
        ++workers[t]->unwritten;
    }

    // Takes the next piece nobody took whose first band has come, if any.
    bool take_piece(uint32_t t) {
        for (claim = std::max(claim, pieces_from); claim < pieces_from + pieces.size(); ++claim) {
            const piece& p = piece_at(claim);
            if (p.owner >= 0) continue;
            if (p.first != none) {
                take(t, claim++);
                return true;
            }
            // A piece no band belongs to is made by the bands above it.
            if (p.end == none) return false;
        }
        return false;
    }

    // One step of thread t's work: a piece of its that another thread's band
    // made whole, written; the next band of its piece, once it has come;
    // or, where it is done with its piece and `may_take`, the next piece.
    // False when there was nothing to do.
    bool step(std::unique_lock<std::mutex>& lock, uint32_t t, bool may_take) {
        worker& w = *workers[t];
        if (!w.ready.empty()) {
            const uint64_t k = w.ready.back();
            w.ready.pop_back();
            write(lock, t, k);
            return true;
        }
        if (w.piece != none) {
            const piece& p = piece_at(w.piece);
            if (p.next != p.end) return convert_next(lock, t);
            w.piece = none;
        }
        return may_take && take_piece(t);
    }

    // Converts the next band of the piece thread t works on, if it has come
    // and the thread has a row buffer free.
    bool convert_next(std::unique_lock<std::mutex>& lock, uint32_t t) {
        worker& w = *workers[t];
        piece& p = piece_at(w.piece);
        if (p.next >= taken || w.free_rows.empty()) return false;
        const uint64_t n = p.next++;
        band& b = band_at(n);
        room& r = rooms[b.room];
        uint8_t* rows = w.free_rows.back();
        w.free_rows.pop_back();
        lock.unlock();
        conversion.convert(r.notes, r.planes.data, rows, b.count, w.scratch);
        acquire(lock);
        b.rows = rows;
        b.thread = t;
        b.converted = true;
        free_rooms.push_back(b.room);
        // The pieces it makes the last bytes of are written now, by the
        // thread that took them, whose rows they hold.
        const uint64_t first_piece = b.piece;
        const uint64_t last_piece = piece_number(b.low);
        // The decoder, where it waits for rooms, once a few are free.
        uint64_t who = !main_waits_room || free_rooms.size() >= batch ? thread_bit(0) : 0;
        for (uint64_t k = first_piece; k <= last_piece; ++k) {
            piece& q = piece_at(k);
            q.converted += std::min(b.high, q.high) - std::max(b.low, q.low);
            if (q.converted != q.high - q.low) continue;
            if (q.owner < 0 || static_cast<uint32_t>(q.owner) == t) {
                write(lock, t, k);
            } else {
                q.ready = true;
                workers[static_cast<size_t>(q.owner)]->ready.push_back(k);
                who |= thread_bit(static_cast<uint32_t>(q.owner));
            }
        }
        tell(lock, who & ~thread_bit(t));
        return true;
    }

    // Writes piece k, whose bytes are all converted, and lets go of what it
    // held.
    void write(std::unique_lock<std::mutex>& lock, uint32_t t, uint64_t k) {
        worker& w = *workers[t];
        const piece& p = piece_at(k);
        w.parts.clear();
        // Bands from the one that reaches its top down; the parts go bottom
        // first.
        for (uint64_t n = p.top; n < taken; ++n) {
            const band& b = band_at(n);
            if (b.high <= p.low) break;
            const uint64_t from = std::max(b.low, p.low), to = std::min(b.high, p.high);
            w.parts.push_back({b.rows + (from - b.low), to - from});
            if (b.low <= p.low) break;
        }
        std::reverse(w.parts.begin(), w.parts.end());
        const uint64_t low = p.low;
        // Read under the lock: another thread may give the placement up.
        const bool apart = place.apart();
        lock.unlock();
        {
            std::unique_lock<std::mutex> one_writer(writing, std::defer_lock);
            // Another thread's write ends soon: waiting for it asleep would
            // cost more than it takes.
            if (apart) spin_until([&] { return one_writer.try_lock(); });
            if (!one_writer.owns_lock()) one_writer.lock();
            sink.write_pieces(w.parts.data(), w.parts.size(), low);
        }
        acquire(lock);
        piece& q = piece_at(k);
        q.written = true;
        ++written;
        // Every band that belongs to it is converted: whoever took it is
        // done with it.
        if (q.owner >= 0) {
            worker& owner = *workers[static_cast<size_t>(q.owner)];
            if (owner.piece == k) owner.piece = none;
            --owner.unwritten;
        }
        uint64_t freed = 0;
        for (uint64_t n = q.top; n < taken; ++n) {
            band& b = band_at(n);
            if (b.high <= q.low) break;
            if (--b.unwritten == 0) {
                workers[b.thread]->free_rows.push_back(b.rows);
                freed |= thread_bit(b.thread);
            }
            if (b.low <= q.low) break;
        }
        while (!pieces.empty() && pieces.front().written) {
            pieces.pop_front();
            ++pieces_from;
        }
        while (!bands.empty() && bands.front().converted && bands.front().unwritten == 0) {
            bands.pop_front();
            ++bands_from;
        }
        // Those whose row buffers came free, and the decoder, which may wait
        // for the last piece at the end.
        tell(lock, (freed | thread_bit(0)) & ~thread_bit(t));
    }

    // A thread other than this one: takes pieces and converts their bands
    // as they come, until every piece is written after finish, or at once
    // when stopped.
    void run(uint32_t t) {
        std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
        try {
            equip(*workers[t]);
            acquire(lock);
            while (!stopping) {
                if (step(lock, t, true)) {
                    place.check_waits(t);
                    continue;
                }
                if (finishing && written == piece_count) return;
                wait(lock, t);
            }
        } catch (...) {
            if (!lock.owns_lock()) acquire(lock);
            if (!failure) failure = std::current_exception();
            stopping = true;
            tell(lock, all_threads());
        }
    }

    void stop(bool finish) {
        {
            std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
            acquire(lock);
            (finish ? finishing : stopping) = true;
            tell(lock, all_threads());
        }
        for (size_t t = 1; t < workers.size(); ++t)
            if (workers[t]->thread.joinable()) workers[t]->thread.join();
        place.give_up(false);
    }
};

band_pipeline::band_pipeline(const pipeline_plan& plan, band_converter& conversion, bmp_sink& sink)
    : s_(std::make_unique<state>(plan, conversion, sink)) {
    state& s = *s_;
    if (s.in_place) {
        s.equip(*s.workers[0]);
        return;
    }
    std::vector<std::thread*> others;
    for (uint32_t t = 1; t < s.workers.size(); ++t) {
        try {
            s.workers[t]->thread = std::thread([&s, t] { s.run(t); });
        } catch (const std::system_error&) {
            // Without it, the others share the work.
            s.workers.resize(t);
            break;
        }
        others.push_back(&s.workers[t]->thread);
    }
    s.equip(*s.workers[0]);
    if (others.empty()) return;
    std::lock_guard<std::mutex> guard(s.mutex);
    s.place.keep_apart(others);
}

band_pipeline::~band_pipeline() {
    s_->stop(false);
}

uint8_t* band_pipeline::room(uint64_t bytes) {
    state& s = *s_;
    std::unique_lock<std::mutex> lock(s.mutex, std::defer_lock);
    acquire(lock);
    s.raise_failure();
    // Where every room is taken, this thread converts: the bands of its
    // piece that have come, or those of the next piece nobody took, holding
    // no more than two pieces.
    while (s.free_rooms.empty()) {
        if (!s.step(lock, 0, s.workers[0]->unwritten < 2)) {
            // Whoever has bands waiting is woken for them, however few.
            s.tell(lock, s.owners_of_waiting_bands());
            if (!s.free_rooms.empty()) break;
            s.main_waits_room = true;
            s.wait(lock, 0);
            s.main_waits_room = false;
        }
        s.raise_failure();
    }
    s.decoding = s.free_rooms.back();
    s.free_rooms.pop_back();
    lock.unlock();
    // Cleared in one go: the decoder's own stores are short, and the room's
    // lines may lie in another processor's cache.
    state::room& room = s.rooms[s.decoding];
    if (room.planes.length != bytes)
        room.planes = new_byte_buffer(bytes);
    else if (bytes)
        std::memset(room.planes.data, 0, static_cast<size_t>(bytes));
    return room.planes.data;
}

void band_pipeline::take(const uint8_t* planes, uint32_t first, uint32_t rows) {
    state& s = *s_;
    // The room is this thread's until the band is handed in.
    const uint32_t r = s.decoding;
    state::room& room = s.rooms[r];
    s.conversion.note(planes, first, rows, room.notes);
    std::unique_lock<std::mutex> lock(s.mutex, std::defer_lock);
    const uint64_t low = s.sink.offset_of(first, rows);
    const uint64_t high = low + uint64_t(rows) * s.sink.row_bytes();
    if (s.in_place || high == low) {
        // Built where the rows lie, as they come; rows of no pixels are
        // made of nothing.
        if (high > low)
            s.conversion.convert(room.notes, planes, s.sink.rows_at(low, high - low), rows,
                                 s.workers[0]->scratch);
        acquire(lock);
        s.raise_failure();
        s.free_rooms.push_back(r);
        return;
    }
    acquire(lock);
    s.raise_failure();
    s.place.check_waits(0);
    const uint64_t n = s.taken;
    state::band& b = s.bands.emplace_back();
    b.first = first;
    b.count = rows;
    b.low = low;
    b.high = high;
    b.room = r;
    b.piece = s.piece_number(high - 1);
    const uint64_t last_piece = s.piece_number(low);
    b.unwritten = static_cast<uint32_t>(last_piece - b.piece + 1);
    // The pieces it reaches, made as the bands come; no more bands belong
    // to those before its own.
    while (s.pieces_from + s.pieces.size() <= last_piece) {
        const uint64_t k = s.pieces_from + s.pieces.size();
        const uint64_t q = s.top_piece - k;
        state::piece& p = s.pieces.emplace_back();
        p.low = s.sink.piece_start(q, s.plan.piece_bytes);
        p.high = std::min(s.pixel_bytes, s.sink.piece_start(q + 1, s.plan.piece_bytes));
    }
    for (uint64_t k = b.piece; k <= last_piece; ++k) {
        state::piece& p = s.piece_at(k);
        if (p.top == none) p.top = n;
    }
    // Threads whose pieces no more bands belong to may finish them.
    uint64_t closing = 0;
    for (s.open_from = std::max(s.open_from, s.pieces_from); s.open_from < b.piece; ++s.open_from) {
        state::piece& p = s.piece_at(s.open_from);
        p.end = p.first == none ? 0 : n;
        if (p.owner > 0) closing |= s.thread_bit(static_cast<uint32_t>(p.owner));
    }
    const uint64_t own_piece = b.piece;
    state::piece& own = s.piece_at(own_piece);
    if (own.first == none) own.first = n;
    ++s.taken;
    // One thread alone converts each band as it comes; so does this one the
    // bands of a piece it took.
    const bool alone = s.workers.size() == 1;
    while (s.step(lock, 0, alone)) {
    }
    // The thread that took its piece, for a few of its bands at once, or,
    // for a piece's first band, one with nothing to do; a piece already
    // written is gone.
    if (alone) return;
    uint64_t who = closing;
    if (own_piece >= s.pieces_from) {
        const state::piece& p = s.piece_at(own_piece);
        if (p.owner > 0 && s.taken - p.next >= s.batch)
            who |= s.thread_bit(static_cast<uint32_t>(p.owner));
        else if (p.owner < 0 && p.first == n)
            who |= s.one_idle();
    }
    s.tell(lock, who);
}

void band_pipeline::finish() {
    state& s = *s_;
    {
        std::unique_lock<std::mutex> lock(s.mutex, std::defer_lock);
        acquire(lock);
        s.raise_failure();
        if (!s.in_place) {
            for (s.open_from = std::max(s.open_from, s.pieces_from);
                 s.open_from < s.pieces_from + s.pieces.size(); ++s.open_from) {
                state::piece& p = s.piece_at(s.open_from);
                p.end = p.first == none ? 0 : s.taken;
            }
            s.tell(lock, s.all_threads());
            // What nobody took is done here; then everything is waited for.
            while (s.written < s.piece_count) {
                if (!s.step(lock, 0, true)) s.wait(lock, 0);
                s.raise_failure();
            }
        }
    }
    s.stop(true);
    s.raise_failure();
}
