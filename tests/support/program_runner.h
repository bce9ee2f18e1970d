// Runs the built program as a user would: in a given folder, with given
// arguments, its standard output and error captured and its status kept.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/test_support.h"

struct run_result {
    std::string out;
    std::string err;
    int status = -1;    // the exit status, 128 + signal, or timed_out
    long peak_kib = 0;  // the largest resident set, from the system's accounting
};

constexpr int timed_out = -2;

struct run_options {
    std::string stdout_path;          // send standard output here instead of capturing it
    uint64_t address_limit = 0;       // RLIMIT_AS for the program, 0 for none
    uint64_t file_size_limit = 0;     // RLIMIT_FSIZE, 0 for none
    bool size_signal_ignored = true;  // with the limit: SIGXFSZ ignored, else at its default
    int seconds = 120;                // a hang is stopped after this long
    bool closed_in_and_out = false;   // standard input and output closed, as `<&- >&-`
    std::vector<std::pair<std::string, std::string>> environment;  // variables set for the program
    bool as_user = false;  // run by an ordinary user: the superuser hands the run to `nobody`
    // The peak of the program alone, started by a small launcher of its
    // own, so that none of this process's memory, which a fork copies into
    // the count, is counted.
    bool own_peak = false;
};

// The user a run `as_user` is handed to by the superuser, whom permissions
// do not bind.
constexpr uid_t ordinary_user = 65534;
constexpr gid_t ordinary_group = 65534;

// Gives `path` to the user a run `as_user` runs as.
inline void give_to_user(const fs::path& path) {
    if (::geteuid() == 0 && ::chown(path.c_str(), ordinary_user, ordinary_group) != 0) std::abort();
}

// The program under test: TARNWICK_EXE from the environment, or the one this
// build made. TARNWICK_RUNNER, when set, is a program that runs it (wine).
inline std::string program_path() {
    const char* env = std::getenv("TARNWICK_EXE");
    return env && *env ? env : TARNWICK_EXE;
}

inline std::string program_runner() {
    const char* env = std::getenv("TARNWICK_RUNNER");
    return env ? env : "";
}

// The Windows program writes its console text in text mode: every line end
// is carriage return and line feed.
inline bool windows_program() {
    return program_path().ends_with(".exe");
}

// Text from the Windows program with each CR LF back to LF; a line end
// without its CR is kept as a lone CR-less LF marked by "<bare LF>", so that
// comparisons with the expected text fail on it.
inline std::string from_text_mode(const std::string& raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) out += "<bare LF>";
        out += raw[i];
    }
    return out;
}

// In a child: runs the program (through its runner, if any) with `args`;
// where `peak_report` is given, through the launcher that writes the
// program's own peak there.
[[noreturn]] inline void exec_tarnwick(const std::vector<std::string>& args,
                                       const std::string& peak_report = {}) {
    std::vector<std::string> argv;
    if (!peak_report.empty()) {
        argv.push_back(PEAK_LAUNCHER);
        argv.push_back(peak_report);
    }
    if (!program_runner().empty()) argv.push_back(program_runner());
    argv.push_back(program_path());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execvp(raw[0], raw.data());
    ::_exit(126);
}

inline run_result run_tarnwick(const fs::path& folder, const std::vector<std::string>& args,
                               const run_options& options = {}) {
    const fs::path out_file = folder / ".stdout";
    const fs::path err_file = folder / ".stderr";
    const fs::path peak_file = folder / ".peak";
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(folder.c_str()) != 0) ::_exit(125);
        const std::string out_path = options.stdout_path.empty() ? out_file.string() : options.stdout_path;
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) ::_exit(125);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::close(out);
        ::close(err);
        // As a user's shell starts it, whatever the tests ignore.
        ::signal(SIGPIPE, SIG_DFL);
        if (options.closed_in_and_out) {
            ::close(0);
            ::close(1);
        }
        if (options.address_limit) {
            const rlimit limit{options.address_limit, options.address_limit};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
        if (options.as_user && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(ordinary_group) != 0 || ::setuid(ordinary_user) != 0))
            ::_exit(125);
        if (options.file_size_limit) {
            // Ignored, the signal makes a write past the limit fail instead.
            ::signal(SIGXFSZ, options.size_signal_ignored ? SIG_IGN : SIG_DFL);
            const rlimit limit{options.file_size_limit, options.file_size_limit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        exec_tarnwick(args, options.own_peak ? peak_file.string() : std::string());
    }
    int wait_status = 0;
    rusage usage{};
    run_result r;
    for (int waited_ms = 0;; waited_ms += 5) {
        if (::wait4(child, &wait_status, WNOHANG, &usage) == child) break;
        if (waited_ms > options.seconds * 1000) {
            ::kill(child, SIGKILL);
            ::wait4(child, &wait_status, 0, &usage);
            r.status = timed_out;
            break;
        }
        ::usleep(5000);
    }
    if (r.status != timed_out)
        r.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    r.peak_kib = usage.ru_maxrss;
    if (options.own_peak) {
        const bytes peak = read_file(peak_file.string());
        r.peak_kib = std::atol(std::string(peak.begin(), peak.end()).c_str());
        fs::remove(peak_file);
    }
    const bytes out = read_file(out_file.string());
    const bytes err = read_file(err_file.string());
    r.out.assign(out.begin(), out.end());
    r.err.assign(err.begin(), err.end());
    if (windows_program()) {
        r.out = from_text_mode(r.out);
        r.err = from_text_mode(r.err);
    }
    fs::remove(out_file);
    fs::remove(err_file);
    return r;
}

// A diagnostic with its source line number taken out: kind@file(N): message.
inline std::string without_line_number(const std::string& diagnostic) {
    return std::regex_replace(diagnostic, std::regex(R"(@([A-Za-z0-9_.]+)\(\d+\): )"), "@$1(N): ");
}

// Starts the program as a user would, in `folder`, its output thrown away,
// in a process group of its own; its process id.
inline pid_t start_tarnwick(const fs::path& folder, const std::vector<std::string>& args) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(folder.c_str()) != 0) ::_exit(125);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // As a user's shell starts it, whatever the tests' own starter ignores.
        for (const int s : {SIGPIPE, SIGINT, SIGQUIT}) ::signal(s, SIG_DFL);
        // No core file from SIGQUIT.
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::setpgid(0, 0);
        exec_tarnwick(args);
    }
    return child;
}
