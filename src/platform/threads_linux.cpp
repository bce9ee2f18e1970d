// Threads and processors on Linux: how many processors the program may
// use, how often a thread was kept from running, and keeping two threads
// on different processors.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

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

// Whether the system runs anything but this thread: the fourth field of
// /proc/loadavg counts the threads running or ready to run, this one among
// them (the second thread is still starting, or waiting).
bool machine_busy() {
    char text[128] = {};
    const int file = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (file < 0) return true;
    const ssize_t got = ::read(file, text, sizeof text - 1);
    ::close(file);
    const char* field = text;
    for (int spaces = 0; got > 0 && *field && spaces < 3; ++field) spaces += *field == ' ';
    return std::atoi(field) > 2;
}

// Threads kept by their processor sets; the set the program had is kept
// to be given back.
class affinity_control final : public processor_control {
  public:
    bool others_running() override { return machine_busy(); }
    long thread_waits() override { return platform_thread_waits(); }

    bool keep_apart(std::thread& second) override {
        const int here = ::sched_getcpu();
        if (here < 0 || here >= CPU_SETSIZE || ::sched_getaffinity(0, sizeof allowed_, &allowed_) != 0)
            return false;
        cpu_set_t elsewhere = allowed_;
        CPU_CLR(static_cast<size_t>(here), &elsewhere);
        if (CPU_COUNT(&elsewhere) == 0) return false;
        cpu_set_t this_one;
        CPU_ZERO(&this_one);
        CPU_SET(static_cast<size_t>(here), &this_one);
        main_ = ::pthread_self();
        second_ = second.native_handle();
        if (::pthread_setaffinity_np(second_, sizeof elsewhere, &elsewhere) != 0) return false;
        if (::pthread_setaffinity_np(main_, sizeof this_one, &this_one) == 0) return true;
        let_run_anywhere(true);
        return false;
    }

    void let_run_anywhere(bool second_running) override {
        if (second_running) ::pthread_setaffinity_np(second_, sizeof allowed_, &allowed_);
        ::pthread_setaffinity_np(main_, sizeof allowed_, &allowed_);
    }

  private:
    cpu_set_t allowed_{};
    pthread_t main_{};
    pthread_t second_{};
};

}  // namespace

std::unique_ptr<processor_control> platform_processor_control() {
    return std::make_unique<affinity_control>();
}
