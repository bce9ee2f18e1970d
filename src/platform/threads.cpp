// The decisions of a thread placement, the same on every system; what the
// system does for them is its processor_control.
#include "platform/threads.h"

#include <utility>

namespace {

// Times a placed thread may be kept waiting for its processor before the
// placement is given up: on an idle machine the system's own work takes a
// processor now and then, while another program takes it again and again.
constexpr long waits_let_by = 2;

}  // namespace

thread_placement::thread_placement(std::unique_ptr<processor_control> control)
    : control_(std::move(control)) {}

thread_placement::~thread_placement() {
    give_up(false);
}

void thread_placement::keep_apart(const std::vector<std::thread*>& others) {
    if (apart_ || others.empty() || control_->running() > 1 + others.size() || !control_->keep_apart(others))
        return;
    apart_ = true;
    waits_.assign(others.size() + 1, -1);
    waits_[0] = control_->thread_waits();
}

bool thread_placement::apart() const {
    return apart_;
}

void thread_placement::check_waits(unsigned who) {
    if (!apart_ || who >= waits_.size()) return;
    const long waits = control_->thread_waits();
    long& before = waits_[who];
    if (before < 0) before = waits;
    if (waits - before > waits_let_by) give_up();
}

void thread_placement::give_up(bool others_running) {
    if (!apart_) return;
    apart_ = false;
    control_->let_run_anywhere(others_running);
}
