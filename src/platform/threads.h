// Threads and processors: how many there are to use, and where the
// pipeline's threads run.
#pragma once

#include <memory>
#include <thread>
#include <vector>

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
    // Threads running or waiting to run on the whole machine, the calling
    // one among them.
    virtual unsigned running() = 0;
    // platform_thread_waits of the calling thread.
    virtual long thread_waits() = 0;
    // Keeps the calling thread on its processor and each of `others` on one
    // of its own; false, with nothing changed, where that cannot be done.
    virtual bool keep_apart(const std::vector<std::thread*>& others) = 0;
    // Every thread placed may run wherever the program could before: the
    // others only while they still run (`others_running`).
    virtual void let_run_anywhere(bool others_running) = 0;
};
// The machine's own; on systems that cannot place threads, one that never
// does.
std::unique_ptr<processor_control> platform_processor_control();

// Where the threads of one pipeline run: each kept on a processor of its
// own on an idle machine, so that none waits for a processor another has
// just left and the system cannot crowd them onto fewer, and let run
// anywhere as soon as one is kept waiting for its own more than the
// system's own work accounts for. Nothing here is process-wide: the set of
// processors the program had is given back. Not itself locked: the caller
// asks under its lock.
class thread_placement {
  public:
    explicit thread_placement(std::unique_ptr<processor_control> control = platform_processor_control());
    ~thread_placement();
    thread_placement(const thread_placement&) = delete;
    thread_placement& operator=(const thread_placement&) = delete;
    // Asked by the calling thread, thread 0: keeps it on its processor and
    // each of `others` (threads 1 on) on one of its own, unless more
    // threads than these run or wait to run as this is asked.
    void keep_apart(const std::vector<std::thread*>& others);
    bool apart() const;
    // The waiting test, asked now and then by each thread, `who` of them:
    // gives the placement up for all once the asking thread has been kept
    // waiting for its processor more than twice since it was placed (a
    // thread other than the first: since it first asked, as its placement
    // may have moved it once).
    void check_waits(unsigned who);
    // All threads may run anywhere the program could before. Called with
    // the others still running, or with them joined (`others_running`
    // false).
    void give_up(bool others_running = true);

  private:
    std::unique_ptr<processor_control> control_;
    bool apart_ = false;
    std::vector<long> waits_;  // each thread's count when placed, or when it first asked; -1 before
};
