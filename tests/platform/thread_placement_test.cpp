// The decisions of a thread placement, tried over a stand-in for the
// system: when the threads are kept apart, and when that is given up.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/threads.h"

namespace {

// What the placement asked of the system, and what the system answers.
struct system_log {
    bool busy = false;       // another program runs
    bool can_place = true;   // the processor sets can be set
    long waits = 0;          // the asking thread's involuntary switches
    int placed = 0;          // times both threads were placed
    std::string given_back;  // "both" or "main" for each time they were let run anywhere
};

class fake_control final : public processor_control {
  public:
    explicit fake_control(system_log& log) : log_(log) {}
    bool others_running() override { return log_.busy; }
    long thread_waits() override { return log_.waits; }
    bool keep_apart(std::thread&) override {
        if (log_.can_place) ++log_.placed;
        return log_.can_place;
    }
    void let_run_anywhere(bool second_running) override { log_.given_back += second_running ? "both " : "main "; }

  private:
    system_log& log_;
};

struct placement_case {
    const char* name;
    bool busy;
    bool can_place;
    long waits_at_start;
    // Each step: which thread asks, and its count of waits as it asks.
    std::vector<std::pair<placed_thread, long>> checks;
    bool apart_after;
    std::string given_back;  // once the placement is gone (its destructor included)
};

TEST(thread_placement, keeps_threads_apart_until_either_is_kept_waiting) {
    using enum placed_thread;
    const placement_case cases[] = {
        {"an idle machine, no thread kept waiting", false, true, 7, {{main, 7}, {second, 3}, {second, 3}, {main, 7}},
         true, "main "},
        {"the main thread kept waiting", false, true, 7, {{second, 3}, {main, 8}}, false, "both "},
        // The second thread's count is taken when it first asks, as its
        // placement may have moved it once.
        {"the second thread kept waiting", false, true, 0, {{second, 5}, {second, 5}, {second, 6}}, false, "both "},
        {"given up once only", false, true, 0, {{main, 1}, {second, 9}, {main, 2}}, false, "both "},
        {"a busy machine", true, true, 0, {{main, 1}, {second, 2}}, false, ""},
        {"a system that cannot place", false, false, 0, {{main, 1}, {second, 2}}, false, ""},
    };
    std::thread started([] {});
    for (const placement_case& c : cases) {
        SCOPED_TRACE(c.name);
        system_log log{.busy = c.busy, .can_place = c.can_place, .waits = c.waits_at_start};
        {
            thread_placement place(std::make_unique<fake_control>(log));
            place.keep_apart(started);
            EXPECT_EQ(place.apart(), !c.busy && c.can_place);
            EXPECT_EQ(log.placed, c.busy ? 0 : c.can_place ? 1 : 0);
            for (const auto& [who, waits] : c.checks) {
                log.waits = waits;
                place.check_waits(who);
            }
            EXPECT_EQ(place.apart(), c.apart_after);
            // With the second thread joined, only the main one is let go.
            if (c.apart_after) place.give_up(false);
        }
        EXPECT_EQ(log.given_back, c.given_back);
    }
    started.join();
}

}  // namespace
