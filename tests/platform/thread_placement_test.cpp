// The decisions of a thread placement, tried over a stand-in for the
// system: when the threads are kept apart, and when that is given up.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/threads.h"

namespace {

// What the placement asked of the system, and what the system answers.
struct system_log {
    unsigned running = 1;    // threads running on the machine
    bool can_place = true;   // the processor sets can be set
    long waits = 0;          // the asking thread's involuntary switches
    int placed = 0;          // times the threads were placed
    std::string given_back;  // "all" or "main" for each time they were let run anywhere
};

class fake_control final : public processor_control {
  public:
    explicit fake_control(system_log& log) : log_(log) {}
    unsigned running() override { return log_.running; }
    long thread_waits() override { return log_.waits; }
    bool keep_apart(const std::vector<std::thread*>&) override {
        if (log_.can_place) ++log_.placed;
        return log_.can_place;
    }
    void let_run_anywhere(bool others_running) override {
        log_.given_back += others_running ? "all " : "main ";
    }

  private:
    system_log& log_;
};

struct placement_case {
    const char* name;
    unsigned running;  // as the threads are placed: this one and its two others, if nothing else
    bool can_place;
    long waits_at_start;
    // Each step: which thread asks, and its count of waits as it asks.
    std::vector<std::pair<unsigned, long>> checks;
    bool apart_after;
    std::string given_back;  // once the placement is gone (its destructor included)
};

TEST(thread_placement, keeps_threads_apart_until_one_is_kept_waiting_again_and_again) {
    const placement_case cases[] = {
        {"an idle machine, no thread kept waiting",
         3,
         true,
         7,
         {{0, 7}, {1, 3}, {2, 0}, {1, 3}, {0, 7}},
         true,
         "main "},
        {"the system's own work now and then", 2, true, 7, {{0, 8}, {1, 3}, {1, 5}, {0, 9}}, true, "main "},
        {"this thread kept waiting", 3, true, 7, {{1, 3}, {0, 8}, {0, 10}}, false, "all "},
        // The others' counts are taken when each first asks, as its
        // placement may have moved it once.
        {"another thread kept waiting", 3, true, 0, {{2, 5}, {2, 5}, {1, 9}, {2, 8}}, false, "all "},
        {"given up once only", 3, true, 0, {{0, 3}, {1, 9}, {0, 20}}, false, "all "},
        {"another program running", 4, true, 0, {{0, 1}, {1, 2}}, false, ""},
        {"a system that cannot place", 3, false, 0, {{0, 1}, {1, 2}}, false, ""},
    };
    std::thread one([] {}), two([] {});
    const std::vector<std::thread*> others{&one, &two};
    for (const placement_case& c : cases) {
        SCOPED_TRACE(c.name);
        system_log log{.running = c.running, .can_place = c.can_place, .waits = c.waits_at_start};
        {
            thread_placement place(std::make_unique<fake_control>(log));
            place.keep_apart(others);
            const bool placed = c.running <= 3 && c.can_place;
            EXPECT_EQ(place.apart(), placed);
            EXPECT_EQ(log.placed, c.running <= 3 && c.can_place ? 1 : 0);
            for (const auto& [who, waits] : c.checks) {
                log.waits = waits;
                place.check_waits(who);
            }
            EXPECT_EQ(place.apart(), c.apart_after);
            // With the others joined, only this one is let go.
            if (c.apart_after) place.give_up(false);
        }
        EXPECT_EQ(log.given_back, c.given_back);
    }
    one.join();
    two.join();
}

}  // namespace
