// Single-row writes from writers that are processes of their own, each with
// its own remote pool, to a 3-member loopback cluster whose members are
// processes too (development secret over 127.0.0.1): one writer and sixteen,
// interleaved round after round (the order swaps every round), with the
// throughput, the median latency and the leader process's CPU time (user
// and system, from /proc) per write.
//
// Sustained load: sixteen writers write rows of 32 KiB without pause for a
// while, replacing a thousand rows in turn (the image stays small, the WAL
// passes its trigger within a minute even at a hundred writes a second),
// and the leader's largest WAL and the checkpoints it took meanwhile (the
// moves of its durable slot) show whether its checkpoints keep up with
// writers that keep its write gate queued.
//
// Usage: bench_process_writers [directory] [writes per run] [rounds]
//        bench_process_writers --load [seconds] [directory]
// The benchmark starts each writer as this same program:
//        bench_process_writers --writer <secret file> <writes> <seed>...
//        bench_process_writers --load-writer <secret file> <seconds> <first row> <seed>...
// A writer makes one write (the table, if missing) to find the leader and
// open its session, prints "ready", waits for a line on its input, makes its
// writes (that many single rows, or rows of the load for that long) and
// prints "done" and the latency of each in microseconds.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/api/qavelbase.h"
#include "node/pump/node_pump.h"
#include "tests/remote/process_cluster.h"

namespace {

using Clock = std::chrono::steady_clock;
using qv::StatusCode;

constexpr uint32_t kMembers = 3;
constexpr int kWriters = 16;
constexpr uint64_t kSettleMs = 60'000;
constexpr uint64_t kWriteTimeoutMs = 30'000;
constexpr int kRunAttempts = 3;
const char* kCreate = "create table if not exists t(id integer primary key, v)";
const char* kInsert = "insert into t(v) values (?)";
const char* kReplace = "insert or replace into t(id, v) values (?, randomblob(?))";
constexpr int64_t kLoadRows = 1000;
constexpr int64_t kLoadRowBytes = 32 << 10;

bool insert(qv::NativeHandle* pool, int64_t v) {
    qv::CValue value{};
    value.type = 1;
    value.integer = v;
    return qavelbase_remote_exec(pool, kInsert, &value, 1, nullptr) == StatusCode::Ok;
}

// The load's rows: each writer starts at a row of its own.
bool replace(qv::NativeHandle* pool, int64_t n) {
    qv::CValue values[2]{};
    values[0].type = values[1].type = 1;
    values[0].integer = n % kLoadRows + 1;
    values[1].integer = kLoadRowBytes;
    return qavelbase_remote_exec(pool, kReplace, values, 2, nullptr) == StatusCode::Ok;
}

// What a writer does once started: a number of single-row writes, or the
// load's writes until a time is up.
struct WriterBudget {
    int writes = 0;
    double seconds = 0;
    int64_t first_row = 0;
    bool over(int done, Clock::time_point start) const {
        return seconds > 0 ? qv::bench::seconds_since(start) >= seconds : done >= writes;
    }
    bool write(qv::NativeHandle* pool, int i) const {
        return seconds > 0 ? replace(pool, first_row + i) : insert(pool, i + 1);
    }
};

int writer_main(const std::string& secret, const WriterBudget& budget, const std::vector<std::string>& seeds) {
    qv::NativeHandle* pool = qv::test::open_process_cluster_pool(seeds, secret, 1, kWriteTimeoutMs);
    if (pool == nullptr ||
        qavelbase_remote_exec(pool, kCreate, nullptr, 0, nullptr) != StatusCode::Ok) {
        std::printf("failed %s\n", pool == nullptr ? "open" : qavelbase_remote_errmsg(pool));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 1;
    std::vector<long> latencies_us;
    const auto begin = Clock::now();
    for (int i = 0; !budget.over(i, begin); i++) {
        const auto start = Clock::now();
        if (!budget.write(pool, i)) {
            std::printf("failed %s\n", qavelbase_remote_errmsg(pool));
            return 1;
        }
        latencies_us.push_back(long(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    }
    std::printf("done");
    for (long us : latencies_us) std::printf(" %ld", us);
    std::printf("\n");
    qavelbase_remote_close(pool);
    return 0;
}

// A writer process: its input starts it, its output carries "ready" and then
// its latencies.
class WriterProcess {
public:
    WriterProcess() = default;
    WriterProcess(const WriterProcess&) = delete;
    WriterProcess& operator=(const WriterProcess&) = delete;
    ~WriterProcess() {
        if (to_ != nullptr) std::fclose(to_);
        if (from_ != nullptr) std::fclose(from_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool start(const std::vector<std::string>& args) {
        std::optional<qv::test::PipedChild> child = qv::test::spawn_piped(args, false);
        if (!child) return false;
        pid_ = child->pid;
        to_ = ::fdopen(child->to, "w");
        from_ = ::fdopen(child->from, "r");
        return to_ != nullptr && from_ != nullptr;
    }

    // The writer's next line; empty when it ended.
    std::string read_line() {
        std::string line;
        for (int c = std::fgetc(from_); c != EOF && c != '\n'; c = std::fgetc(from_)) line.push_back(char(c));
        return line;
    }

    bool go() { return std::fputs("go\n", to_) >= 0 && std::fflush(to_) == 0; }

    // True when the writer exited cleanly.
    bool wait() {
        int status = 0;
        const bool waited = ::waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

// User and system time of a process, threads that ended included.
std::optional<double> process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // The command name may hold spaces; the fields after it start at state.
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(name_end + 1));
    std::string skipped;
    for (int field = 3; field <= 13; field++) fields >> skipped;
    unsigned long long user = 0, system = 0;
    if (!(fields >> user >> system)) return std::nullopt;
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

struct Run {
    int writes = 0;
    double rate = 0;
    double median_ms = 0;
    double leader_cpu_ms = 0;  // per write
};

struct Bench {
    std::string self;
    qv::test::ProcessCluster* cluster = nullptr;
    std::vector<qv::NativeHandle*> monitors;
};

// `writers` processes share about `writes` writes. Empty when a writer
// failed or the leader changed during the run.
std::optional<Run> run_writers(const Bench& bench, int writers, int writes) {
    const std::optional<uint32_t> leader = qv::test::agreed_leader(*bench.cluster, bench.monitors, kSettleMs);
    if (!leader) return std::nullopt;
    const int each = (writes + writers - 1) / writers;
    std::vector<std::string> args = {bench.self, "--writer", bench.cluster->secret(), std::to_string(each)};
    args.insert(args.end(), bench.cluster->addresses().begin(), bench.cluster->addresses().end());
    std::vector<std::unique_ptr<WriterProcess>> processes;
    for (int w = 0; w < writers; w++) {
        processes.push_back(std::make_unique<WriterProcess>());
        if (!processes.back()->start(args)) return std::nullopt;
    }
    for (auto& p : processes) {
        if (const std::string line = p->read_line(); line != "ready") {
            std::fprintf(stderr, "writer: %s\n", line.c_str());
            return std::nullopt;
        }
    }
    const pid_t leader_pid = bench.cluster->pid(*leader);
    const std::optional<double> cpu0 = process_cpu_seconds(leader_pid);
    const auto start = Clock::now();
    for (auto& p : processes)
        if (!p->go()) return std::nullopt;
    std::vector<double> latencies_ms;
    for (auto& p : processes) {
        const std::string line = p->read_line();
        if (!line.starts_with("done")) {
            std::fprintf(stderr, "writer: %s\n", line.c_str());
            return std::nullopt;
        }
        std::istringstream values(line.substr(4));
        for (long us = 0; values >> us;) latencies_ms.push_back(double(us) / 1000);
    }
    const double seconds = qv::bench::seconds_since(start);
    const std::optional<double> cpu1 = process_cpu_seconds(leader_pid);
    for (auto& p : processes)
        if (!p->wait()) return std::nullopt;
    if (!cpu0 || !cpu1 || latencies_ms.size() != size_t(each * writers)) return std::nullopt;
    if (qv::test::agreed_leader(*bench.cluster, bench.monitors, kSettleMs) != leader) {
        std::fprintf(stderr, "the leader changed during the run; it runs again\n");
        return std::nullopt;
    }
    Run run;
    run.writes = each * writers;
    run.rate = run.writes / seconds;
    run.median_ms = qv::bench::median(latencies_ms);
    run.leader_cpu_ms = (*cpu1 - *cpu0) * 1000 / run.writes;
    return run;
}

std::optional<Run> run_with_retry(const Bench& bench, int writers, int writes) {
    for (int attempt = 0; attempt < kRunAttempts; attempt++)
        if (std::optional<Run> run = run_writers(bench, writers, writes)) return run;
    return std::nullopt;
}

void print_run(int writers, const Run& run, const Run* one) {
    std::printf("    %2d writer%s %7.0f writes/s", writers, writers == 1 ? " " : "s", run.rate);
    if (one != nullptr) std::printf(" (%.2f of one)", run.rate / one->rate);
    std::printf("  median %6.1f ms  leader CPU %.3f ms/write", run.median_ms, run.leader_cpu_ms);
    if (one != nullptr) std::printf(" (%.2f of one)", run.leader_cpu_ms / one->leader_cpu_ms);
    std::printf("  [%d writes]\n", run.writes);
    std::fflush(stdout);
}

std::string self_path() {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

// A fresh directory under `parent` that the members keep their data in.
bool member_data_dir(const std::string& parent, const char* name) {
    std::string dir;
    if (!qv::bench::fresh_dir(parent, name, dir)) return false;
    // The members keep their data under TMPDIR.
    ::setenv("TMPDIR", dir.c_str(), 1);
    return true;
}

// The members started, and a monitor on each.
bool start_members(qv::test::ProcessCluster& cluster, Bench& bench) {
    bench.self = self_path();
    bench.cluster = &cluster;
    for (uint32_t id = 1; id <= kMembers; id++) {
        if (!cluster.start(id)) {
            std::fprintf(stderr, "member %u did not start\n", id);
            return false;
        }
    }
    for (const std::string& address : cluster.addresses()) {
        bench.monitors.push_back(qv::test::open_process_cluster_pool({address}, cluster.secret(), 1));
        if (bench.monitors.back() == nullptr) return false;
    }
    return true;
}

int bench_main(int argc, char** argv) {
    const std::string parent = argc > 1 ? argv[1] : std::filesystem::current_path().string();
    const int writes = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 1000;
    const int rounds = argc > 3 && std::atoi(argv[3]) >= 3 ? std::atoi(argv[3]) : 3;
    if (!member_data_dir(parent, "process-writers")) return 1;
    Bench bench;
    qv::test::ProcessCluster cluster(QV_CLUSTER_MEMBER, kMembers, true);
    if (!start_members(cluster, bench)) return 1;
    std::printf("single-row writes, each writer a process with its own remote pool, 3-member loopback cluster of "
                "processes, directory: %s\n",
                parent.c_str());
    std::vector<double> rate_ratios, cpu_ratios;
    bool ok = true;
    for (int round = 0; round < rounds && ok; round++) {
        std::printf("  round %d\n", round + 1);
        std::optional<Run> one, many;
        // Odd rounds run sixteen first, so a drift of the machine weighs on both.
        for (int order = 0; order < 2 && ok; order++) {
            const bool sixteen = (order == 0) == (round % 2 == 1);
            std::optional<Run>& run = sixteen ? many : one;
            run = run_with_retry(bench, sixteen ? kWriters : 1, writes);
            ok = run.has_value();
        }
        if (!ok) break;
        print_run(1, *one, nullptr);
        print_run(kWriters, *many, &*one);
        rate_ratios.push_back(many->rate / one->rate);
        cpu_ratios.push_back(many->leader_cpu_ms / one->leader_cpu_ms);
    }
    for (qv::NativeHandle* monitor : bench.monitors) qavelbase_remote_close(monitor);
    if (!ok) {
        std::fprintf(stderr, "benchmark failed\n");
        return 1;
    }
    std::printf("  %d writers against one, median of %d rounds: throughput %.2f, leader CPU per write %.2f\n",
                kWriters, rounds, qv::bench::median(rate_ratios), qv::bench::median(cpu_ratios));
    return 0;
}

// The number after "key": in a status answer.
std::optional<uint64_t> status_number(qv::NativeHandle* monitor, const std::string& key) {
    char* text = nullptr;
    if (qavelbase_remote_status_json(monitor, &text) != StatusCode::Ok) return std::nullopt;
    const std::string status(text);
    qavelbase_string_free(text);
    const size_t at = status.find("\"" + key + "\":");
    if (at == std::string::npos) return std::nullopt;
    return std::strtoull(status.c_str() + at + key.size() + 3, nullptr, 10);
}

// What the leader did while the writers wrote.
struct LeaderWatch {
    uint64_t largest_wal = 0;
    uint64_t durable_slot = 0;
    int checkpoints = 0;
};

// Polls the leader until every writer is done: the size of its WAL, and its
// durable slot through its status, whose every move is a checkpoint.
void watch_leader(qv::NativeHandle* monitor, const std::string& wal, const std::atomic<bool>& done,
                  LeaderWatch& watch) {
    watch.durable_slot = status_number(monitor, "durable_state_slot").value_or(0);
    while (!done.load()) {
        std::error_code error;
        const uintmax_t size = std::filesystem::file_size(wal, error);
        if (!error) watch.largest_wal = std::max<uint64_t>(watch.largest_wal, size);
        const std::optional<uint64_t> durable = status_number(monitor, "durable_state_slot");
        if (durable && *durable > watch.durable_slot) {
            watch.durable_slot = *durable;
            watch.checkpoints++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int load_main(int argc, char** argv) {
    const double seconds = argc > 2 && std::atof(argv[2]) > 0 ? std::atof(argv[2]) : 60;
    const std::string parent = argc > 3 ? argv[3] : std::filesystem::current_path().string();
    if (!member_data_dir(parent, "process-writers-load")) return 1;
    Bench bench;
    qv::test::ProcessCluster cluster(QV_CLUSTER_MEMBER, kMembers, true);
    if (!start_members(cluster, bench)) return 1;
    const std::optional<uint32_t> leader = qv::test::agreed_leader(cluster, bench.monitors, kSettleMs);
    if (!leader) return 1;
    std::vector<std::unique_ptr<WriterProcess>> processes;
    for (int w = 0; w < kWriters; w++) {
        std::vector<std::string> args = {bench.self, "--load-writer", cluster.secret(), std::to_string(seconds),
                                         std::to_string(w * kLoadRows / kWriters)};
        args.insert(args.end(), cluster.addresses().begin(), cluster.addresses().end());
        processes.push_back(std::make_unique<WriterProcess>());
        if (!processes.back()->start(args) || processes.back()->read_line() != "ready") return 1;
    }
    std::printf("sustained load: %d writers, each a process with its own remote pool, writing rows of %lld KiB "
                "without pause for %.0f s to a 3-member loopback cluster of processes, directory: %s\n",
                kWriters, static_cast<long long>(kLoadRowBytes >> 10), seconds, parent.c_str());
    std::fflush(stdout);
    std::atomic<bool> done{false};
    LeaderWatch watch;
    std::thread watcher(watch_leader, bench.monitors[*leader - 1],
                        cluster.directory(*leader) + "/current.db-wal", std::cref(done), std::ref(watch));
    const auto start = Clock::now();
    bool ok = true;
    for (auto& p : processes) ok = p->go() && ok;
    std::vector<double> latencies_ms;
    for (auto& p : processes) {
        const std::string line = p->read_line();
        if (!line.starts_with("done")) {
            std::fprintf(stderr, "writer: %s\n", line.c_str());
            ok = false;
            continue;
        }
        std::istringstream values(line.substr(4));
        for (long us = 0; values >> us;) latencies_ms.push_back(double(us) / 1000);
    }
    done.store(true);
    watcher.join();
    const double elapsed = qv::bench::seconds_since(start);
    for (auto& p : processes) ok = p->wait() && ok;
    ok = ok && qv::test::agreed_leader(cluster, bench.monitors, kSettleMs) == leader;
    for (qv::NativeHandle* monitor : bench.monitors) qavelbase_remote_close(monitor);
    if (!ok) {
        std::fprintf(stderr, "benchmark failed: a writer failed or the leader changed\n");
        return 1;
    }
    std::printf("  %zu writes in %.1f s (%.0f writes/s, median %.1f ms)\n", latencies_ms.size(), elapsed,
                double(latencies_ms.size()) / elapsed, qv::bench::median(latencies_ms));
    std::printf("  leader %u: largest WAL %.1f MiB (checkpoint trigger %.0f MiB), %d checkpoints taken, durable "
                "slot %llu\n",
                *leader, double(watch.largest_wal) / (1 << 20), double(qv::kCheckpointWalBytes) / (1 << 20),
                watch.checkpoints, static_cast<unsigned long long>(watch.durable_slot));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--writer") == 0) {
        if (argc < 5 || std::atoi(argv[3]) <= 0) {
            std::fprintf(stderr, "usage: %s --writer secret-file writes seed...\n", argv[0]);
            return 2;
        }
        WriterBudget budget;
        budget.writes = std::atoi(argv[3]);
        return writer_main(argv[2], budget, std::vector<std::string>(argv + 4, argv + argc));
    }
    if (argc > 1 && std::strcmp(argv[1], "--load-writer") == 0) {
        if (argc < 6 || std::atof(argv[3]) <= 0) {
            std::fprintf(stderr, "usage: %s --load-writer secret-file seconds first-row seed...\n", argv[0]);
            return 2;
        }
        WriterBudget budget;
        budget.seconds = std::atof(argv[3]);
        budget.first_row = std::atoll(argv[4]);
        return writer_main(argv[2], budget, std::vector<std::string>(argv + 5, argv + argc));
    }
    if (argc > 1 && std::strcmp(argv[1], "--load") == 0) return load_main(argc, argv);
    return bench_main(argc, argv);
}
