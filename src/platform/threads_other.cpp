// Threads and processors where the system alone places threads (Windows,
// and the POSIX systems other than Linux): as many processors as the
// system has, and threads run wherever it puts them.
#include <algorithm>
#include <climits>
#include <thread>

#include "platform/threads.h"

unsigned platform_usable_processors() {
    return std::max(1u, std::thread::hardware_concurrency());
}

long platform_thread_waits() {
    return 0;
}

namespace {

// Threads run wherever the system puts them.
class system_placement final : public processor_control {
  public:
    unsigned running() override { return UINT_MAX; }
    long thread_waits() override { return 0; }
    bool keep_apart(const std::vector<std::thread*>&) override { return false; }
    void let_run_anywhere(bool) override {}
};

}  // namespace

std::unique_ptr<processor_control> platform_processor_control() {
    return std::make_unique<system_placement>();
}
