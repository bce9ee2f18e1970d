// The decisions of a thread placement, the same on every system; what the
// system does for them is its processor_control.
#include "platform/threads.h"

#include <utility>

thread_placement::thread_placement(std::unique_ptr<processor_control> control)
    : control_(std::move(control)) {}

thread_placement::~thread_placement() {
    give_up(false);
}

void thread_placement::keep_apart(std::thread& second) {
    if (apart_ || control_->others_running() || !control_->keep_apart(second)) return;
    apart_ = true;
    main_waits_ = control_->thread_waits();
    second_waits_ = -1;
}

bool thread_placement::apart() const {
    return apart_;
}

void thread_placement::check_waits(placed_thread who) {
    if (!apart_) return;
    const long waits = control_->thread_waits();
    long& before = who == placed_thread::main ? main_waits_ : second_waits_;
    if (before < 0) before = waits;
    if (waits != before) give_up();
}

void thread_placement::give_up(bool second_running) {
    if (!apart_) return;
    apart_ = false;
    control_->let_run_anywhere(second_running);
}
