// What both benchmarks measure around a loop: wall time, the calling
// thread's CPU time and the system calls it made (counted by the kernel's
// syscall tracepoint, so no tracer slows the loop down), plus fresh
// directories that are never deleted while anything is measured: on some
// filesystems every later create scans recently freed inodes, so a benchmark
// that cleans up between rounds measures its own cleanup.
#pragma once

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace qv::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The statement that fills the point-read table t(id, v) with ids 1 to rows.
inline std::string fill_rows_sql(int rows) {
    return "with recursive s(x) as (select 1 union all select x + 1 from s where x < " + std::to_string(rows) +
           ") insert into t select x, x * 7 from s";
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

inline double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The calling thread's CPU time spent in the kernel (system calls, page
// faults), at the kernel's accounting granularity.
inline double thread_system_seconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6;
}

// Counts the calling thread's system calls while enabled; the figures print
// as n/a when the kernel does not let this process read the tracepoint. The
// tracepoint adds a little to every system call, so timed runs leave it off.
class SyscallCounter {
public:
    SyscallCounter() {
        long id = tracepoint_id();
        if (id < 0) return;
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof(attr);
        attr.config = uint64_t(id);
        attr.disabled = 1;
        attr.exclude_hv = 1;
        fd_ = int(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
    }
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;
    ~SyscallCounter() {
        if (fd_ >= 0) ::close(fd_);
    }

    void enable(bool on) {
        if (fd_ >= 0 && ::ioctl(fd_, on ? PERF_EVENT_IOC_ENABLE : PERF_EVENT_IOC_DISABLE, 0) == 0) enabled_ = on;
    }

    int64_t read() const {
        if (fd_ < 0 || !enabled_) return -1;
        uint64_t value = 0;
        if (::read(fd_, &value, sizeof(value)) != ssize_t(sizeof(value))) return -1;
        return int64_t(value);
    }

private:
    static long tracepoint_id() {
        for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                                 "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
            std::ifstream in(path);
            long id = -1;
            if (in >> id) return id;
        }
        return -1;
    }

    int fd_ = -1;
    bool enabled_ = false;
};

// One measured stretch. The counter's own read() is one system call, paid
// once at each end and taken off the count.
struct Measure {
    double wall = 0;
    double cpu = 0;     // user and system
    double system = 0;  // the kernel's part of cpu
    int64_t syscalls = -1;
};

class Meter {
public:
    explicit Meter(const SyscallCounter& counter) : counter_(counter) {
        calls_ = counter_.read();
        cpu_ = thread_cpu_seconds();
        system_ = thread_system_seconds();
        start_ = std::chrono::steady_clock::now();
    }
    Measure stop() const {
        Measure m;
        m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        m.cpu = thread_cpu_seconds() - cpu_;
        m.system = thread_system_seconds() - system_;
        int64_t calls = counter_.read();
        if (calls_ >= 0 && calls >= 0) m.syscalls = calls - calls_ - 1;
        return m;
    }

private:
    const SyscallCounter& counter_;
    int64_t calls_ = -1;
    double cpu_ = 0;
    double system_ = 0;
    std::chrono::steady_clock::time_point start_;
};

// A new directory `name` inside `parent`; the caller never deletes it
// (scripts/bench.sh removes the whole run's directory once every benchmark
// has finished).
inline bool fresh_dir(const std::string& parent, const std::string& name, std::string& out) {
    out = parent + "/" + name;
    if (::mkdir(out.c_str(), 0700) != 0) {
        std::fprintf(stderr, "mkdir %s: %s\n", out.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// The main loop of a benchmark that runs a cluster side beside a local one:
// [directory] [reads] [writes] from the command line, then kPairedRounds
// rounds, each running `local` then `cluster` in fresh directories
// "<name>-local-<round>" and "<name>-cluster-<round>". Each side returns
// false when it failed; the loop then reports it and returns false.
inline constexpr int kPairedRounds = 3;
struct PairedArgs {
    std::string parent;
    int reads = 2000;
    int writes = 300;
};
inline PairedArgs paired_args(int argc, char** argv) {
    PairedArgs args;
    args.parent = argc > 1 ? argv[1] : std::filesystem::current_path().string();
    if (argc > 2 && std::atoi(argv[2]) > 0) args.reads = std::atoi(argv[2]);
    if (argc > 3 && std::atoi(argv[3]) > 0) args.writes = std::atoi(argv[3]);
    return args;
}
inline bool run_paired_rounds(const std::string& parent, const std::string& name,
                              const std::function<bool(const std::string&)>& local,
                              const std::function<bool(const std::string&)>& cluster) {
    for (int round = 0; round < kPairedRounds; round++) {
        std::string local_dir, cluster_dir;
        if (!fresh_dir(parent, name + "-local-" + std::to_string(round), local_dir)) return false;
        const bool local_ok = local(local_dir);
        if (!fresh_dir(parent, name + "-cluster-" + std::to_string(round), cluster_dir)) return false;
        const bool cluster_ok = cluster(cluster_dir);
        if (!local_ok || !cluster_ok) {
            std::fprintf(stderr, "benchmark failed\n");
            return false;
        }
    }
    return true;
}

inline std::string per_item(double value, double items, const char* format) {
    if (value < 0) return "n/a";
    char text[64];
    std::snprintf(text, sizeof(text), format, value / items);
    return text;
}

}  // namespace qv::bench
