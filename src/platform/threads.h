// Threads and processors: how many there are to use, and where the
// pipeline's two threads run.
#pragma once

#include <memory>
#include <thread>

// Processors this program may run on.
unsigned platform_usable_processors();
// Involuntary switches of the calling thread so far: the times it was taken
// off its processor while it could have run on; 0 where unknown.
long platform_thread_waits();

// What a placement asks of the system. The machine's is
// platform_processor_control(); a test gives its own to try the decisions.
class processor_control {
  public:
    virtual ~processor_control() = default;
    // Whether anything but the calling thread (and one it has just
    // started) runs or waits to run on the machine.
    virtual bool others_running() = 0;
    // platform_thread_waits of the calling thread.
    virtual long thread_waits() = 0;
    // Keeps the calling thread on its processor and `second` on the others;
    // false, with nothing changed, where that cannot be done.
    virtual bool keep_apart(std::thread& second) = 0;
    // Both threads may run wherever the program could before: `second` only
    // while it still runs (`second_running`).
    virtual void let_run_anywhere(bool second_running) = 0;
};
// The machine's own; on systems that cannot place threads, one that never
// does.
std::unique_ptr<processor_control> platform_processor_control();

// Which of a placement's two threads asks.
enum class placed_thread { main, second };

// Where two threads run, for one pipeline: kept on different processors on
// an idle machine, so that neither waits for a processor the other has
// just left, and let run anywhere as soon as either is kept waiting for
// its own. Nothing here is process-wide: the set of processors the program
// had is given back. Not itself locked: the caller asks under its lock.
class thread_placement {
  public:
    explicit thread_placement(std::unique_ptr<processor_control> control = platform_processor_control());
    ~thread_placement();
    thread_placement(const thread_placement&) = delete;
    thread_placement& operator=(const thread_placement&) = delete;
    // Asked by the main thread: keeps it on its processor and `second` off
    // it, unless another program is running or waiting to run as this is
    // asked.
    void keep_apart(std::thread& second);
    bool apart() const;
    // The waiting test, asked now and then by either thread: gives the
    // placement up for both once the asking thread has been kept waiting
    // for its processor since it was placed (the second thread: since it
    // first asked, as its placement may have moved it once).
    void check_waits(placed_thread who);
    // Both threads may run anywhere the program could before. Called with
    // the second thread still running, or with it joined (`second_running`
    // false).
    void give_up(bool second_running = true);

  private:
    std::unique_ptr<processor_control> control_;
    bool apart_ = false;
    long main_waits_ = 0;     // the main thread's count when placed
    long second_waits_ = -1;  // the second's when it first asked; -1 before
};
