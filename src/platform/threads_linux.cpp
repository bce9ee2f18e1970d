// Threads and processors on Linux: how many processors the program may
// use, how often a thread was kept from running, and keeping threads each
// on a processor of its own.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/threads.h"

unsigned platform_usable_processors() {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
}

long platform_thread_waits() {
    rusage usage{};
    return ::getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nivcsw : 0;
}

namespace {

// The threads running or ready to run on the machine: the fourth field of
// /proc/loadavg, before its slash.
unsigned threads_running() {
    char text[128] = {};
    const int file = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (file < 0) return UINT_MAX;
    const ssize_t got = ::read(file, text, sizeof text - 1);
    ::close(file);
    const char* field = text;
    for (int spaces = 0; got > 0 && *field && spaces < 3; ++field) spaces += *field == ' ';
    const int count = std::atoi(field);
    return count > 0 ? static_cast<unsigned>(count) : UINT_MAX;
}

// Threads kept by their processor sets, each to one processor; the set the
// program had is kept to be given back.
class affinity_control final : public processor_control {
  public:
    unsigned running() override { return threads_running(); }
    long thread_waits() override { return platform_thread_waits(); }

    bool keep_apart(const std::vector<std::thread*>& others) override {
        const int here = ::sched_getcpu();
        if (here < 0 || here >= CPU_SETSIZE || ::sched_getaffinity(0, sizeof allowed_, &allowed_) != 0)
            return false;
        if (static_cast<size_t>(CPU_COUNT(&allowed_)) < others.size() + 1) return false;
        main_ = ::pthread_self();
        others_.clear();
        // Each of the others on the next processor allowed but this one's.
        int cpu = 0;
        for (const std::thread* t : others) {
            while (cpu == here || !CPU_ISSET(static_cast<size_t>(cpu), &allowed_)) ++cpu;
            const pthread_t handle = const_cast<std::thread*>(t)->native_handle();
            if (!pin(handle, cpu++)) {
                let_run_anywhere(true);
                return false;
            }
            others_.push_back(handle);
        }
        if (pin(main_, here)) return true;
        let_run_anywhere(true);
        return false;
    }

    void let_run_anywhere(bool others_running) override {
        if (others_running)
            for (const pthread_t t : others_) ::pthread_setaffinity_np(t, sizeof allowed_, &allowed_);
        ::pthread_setaffinity_np(main_, sizeof allowed_, &allowed_);
    }

  private:
    static bool pin(pthread_t thread, int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<size_t>(cpu), &one);
        return ::pthread_setaffinity_np(thread, sizeof one, &one) == 0;
    }

    cpu_set_t allowed_{};
    pthread_t main_{};
    std::vector<pthread_t> others_;
};

}  // namespace

std::unique_ptr<processor_control> platform_processor_control() {
    return std::make_unique<affinity_control>();
}
