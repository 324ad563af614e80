// State transfer of a large image over loopback TCP: a sender process pins
// its image and streams the offer, the chunks and the end; a receiver
// process stages, verifies and installs them. Prints each side's time and
// peak memory (which the chunk size bounds, not the image size), and how
// long the pin holds the node mutex (the snapshot) beside its copy (without
// it). Then a 3-voter loopback cluster hands an image to a new read replica
// while a client writes: the largest gap between two ticks on each voter
// (the sender among them), the writes done meanwhile, and whether the
// leader's ballot stayed the same.
// Usage: bench_transfer <directory> [image MiB, default 1024] [cluster image MiB, default 256]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "client/server/write_path.h"
#include "engine/consensus/paxos_core.h"
#include "engine/engine.h"
#include "engine/engine_pump.h"
#include "engine/sql/write_path.h"
#include "engine/transfer/transfer_install.h"
#include "engine/transfer/transfer_pin.h"
#include "engine/transfer/transfer_staging.h"
#include "node/transfer/transfer_frame_format.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "tests/node/support/cluster_harness.h"
#include "transport/connection.h"
#include "transport/frame_format.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

[[noreturn]] void die(const char* what, Error error) {
    std::fprintf(stderr, "bench_transfer: %s: %s\n", what, std::string(error_name(error)).c_str());
    ::_exit(1);
}

EngineOptions options(const std::string& path) {
    EngineOptions o;
    o.directory = path;
    o.node_id = 1;
    o.role = NodeRole::DataVoter;
    o.storage_ceiling = kStandaloneStorageCeiling;
    return o;
}

std::unique_ptr<Engine> open(const std::string& path) {
    auto e = engine_open(platform::posix_fs(), options(path));
    if (!e) die("open", e.error());
    return std::move(*e);
}

void write(Engine& e, const std::string& sql) {
    auto out = execute_write(e, true, WriteRequest::of_script(sql.c_str()), SessionKey{}, nullptr);
    if (!out) die("write", out.error());
}

// The receiver starts as a copy of the sender taken before the image grew.
void prepare(const std::string& sender, const std::string& receiver, uint64_t mib) {
    {
        auto a = open(sender);
        write(*a, "create table t(x integer primary key, y blob)");
        engine_close(std::move(a));
    }
    std::filesystem::copy(sender, receiver, std::filesystem::copy_options::recursive);
    auto a = open(sender);
    // 32 rows of 1 MiB per write keeps every payload well below its limit.
    for (uint64_t written = 0; written < mib; written += 32) {
        write(*a, "with recursive n(i) as (select 1 union all select i + 1 from n where i < 32) "
                  "insert into t(y) select randomblob(1048576) from n");
    }
    engine_close(std::move(a));
}

int receive(const std::string& path, platform::Socket listener) {
    auto a = open(path);
    Engine& e = *a;
    auto s = platform::accept_socket(listener);
    if (!s) die("accept", s.error());
    auto connection = Connection::over_socket(*s);
    TransferStaging staging;
    Clock::time_point start = Clock::now();
    double staged_s = 0;
    for (;;) {
        auto frame = read_frame(connection->reader());
        if (!frame) die("read", frame.error());
        if (frame->kind == FrameKind::transfer_offer) {
            auto offer = decode_transfer_offer(frame->payload);
            if (!offer) die("offer", Error::InvalidFrame);
            if (Status st = check_transfer_offer(e, *offer, uint64_t(1) << 40); !st) die("offer", st.error());
            if (Status st = begin_transfer_staging(e, *offer, staging); !st) die("stage", st.error());
            start = Clock::now();
        } else if (frame->kind == FrameKind::transfer_chunk) {
            auto chunk = decode_transfer_chunk(frame->payload);
            if (!chunk) die("chunk", Error::InvalidFrame);
            if (Status st = stage_transfer_chunk(e, staging, chunk->offset, chunk->bytes); !st) die("chunk", st.error());
        } else if (frame->kind == FrameKind::transfer_end) {
            break;
        }
    }
    const TransferOffer offer = staging.offer;
    if (Status st = finish_transfer_staging(e, staging); !st) die("finish", st.error());
    staged_s = qv::bench::seconds_since(start);
    Clock::time_point install = Clock::now();
    const StagedImage image = staged_image(e, staging);
    // Nothing reads this engine meanwhile: the install never waits.
    if (Result<bool> st = install_staged_image(e, image, verify_staged_image(image)); !st) die("install", st.error());
    double install_s = qv::bench::seconds_since(install);
    std::printf("receiver: %llu MiB staged and synced in %.2f s (%.0f MiB/s), verified and installed in %.2f s, "
                "peak memory %.1f MiB\n",
                static_cast<unsigned long long>(offer.image_size >> 20), staged_s,
                double(offer.image_size >> 20) / staged_s, install_s, peak_rss_mib());
    std::fflush(stdout);
    engine_close(std::move(a));
    return 0;
}

void send(const std::string& path, uint16_t port) {
    auto a = open(path);
    Engine& e = *a;
    auto address = platform::ip_address("127.0.0.1", port);
    if (!address) die("address", address.error());
    auto s = platform::connect_socket(*address, std::nullopt);
    if (!s) die("connect", s.error());
    Clock::time_point start = Clock::now();
    auto pin = begin_transfer_pin(e);
    if (!pin) die("pin", pin.error());
    const double locked_s = qv::bench::seconds_since(start);
    start = Clock::now();
    Status copied = copy_transfer_pin(*e.fs, *pin);
    end_transfer_pin(e, *pin);
    if (!copied) die("copy", copied.error());
    const double copy_s = qv::bench::seconds_since(start);
    start = Clock::now();
    auto send_frame = [&](Result<LinkFrame> frame) {
        if (!frame) die("frame", frame.error());
        if (Status st = platform::send_all(*s, *frame); !st) die("send", st.error());
    };
    send_frame(transfer_offer_frame(pin->offer));
    std::vector<uint8_t> buffer(kMaxTransferChunk);
    for (uint64_t offset = 0; offset < pin->offer.image_size;) {
        auto n = read_transfer_pin(*e.fs, *pin, offset, buffer);
        if (!n || *n == 0) die("read pin", n ? Error::EndOfStream : n.error());
        send_frame(transfer_chunk_frame(offset, std::span<const uint8_t>(buffer.data(), *n)));
        offset += *n;
    }
    send_frame(transfer_end_frame());
    double stream_s = qv::bench::seconds_since(start);
    const double mib = double(pin->offer.image_size) / double(1 << 20);
    release_transfer_pin(*e.fs, e.data_dir.root(), *pin);
    std::printf("sender:   %.0f MiB pinned: snapshot %.3f s (the part under the node mutex), copy %.2f s "
                "(%.0f MiB/s, without it); streamed in %.2f s (%.0f MiB/s), peak memory %.1f MiB\n",
                mib, locked_s, copy_s, mib / copy_s, stream_s, mib / stream_s, peak_rss_mib());
    std::fflush(stdout);
    platform::close_socket(*s);
    engine_close(std::move(a));
}

// Decides `count` no-ops on the leader, a batch at a time, so that the
// voters checkpoint, trim and reclaim the first journal segment: a replica
// that starts empty then needs a transfer.
bool decide_noops(qv::test::Cluster& cluster, uint64_t count) {
    const uint64_t deadline = platform::monotonic_ms() + 300'000;
    uint64_t target = 0;
    while (platform::monotonic_ms() < deadline) {
        auto leader = cluster.wait_for_leader(30'000);
        if (!leader) return false;
        qv::test::NodeView view = cluster.view(*leader);
        if (target == 0) target = view.applied_slot + count;
        if (view.applied_slot >= target) return cluster.wait_applied(target, 60'000);
        cluster.with_node(*leader, [&](NodeRuntime& node) {
            Engine& e = *node.engine;
            for (int i = 0; i < 500 && e.core->next_slot <= target; i++) {
                if (!paxos_propose(*e.core, make_noop_value(), *e.output) || !engine_pump(e)) break;
            }
        });
        qv::test::wait_until([&] { return cluster.view(*leader).applied_slot + 1 >= cluster.view(*leader).decided_slot; },
                             10'000);
    }
    return false;
}

struct TickWatch {
    uint64_t tick = 0;
    uint64_t seen_ns = 0;
    uint64_t largest_gap_ns = 0;
    bool pinned = false;  // transfer-pin.db was seen in its directory
};

void cluster_transfer(const std::string& run, uint64_t mib) {
    using qv::test::Cluster;
    qv::test::ClusterOptions options;
    options.voters = 3;
    options.learners = {NodeRole::ReadReplica};
    options.data_parent = run + "/transfer-cluster";
    std::filesystem::create_directories(options.data_parent);
    Cluster cluster(options);
    for (uint32_t id = 1; id <= 3; id++)
        if (!cluster.start(id)) die("cluster start", Error::Unavailable);
    auto must = [](Result<qv::test::AcknowledgedWrite> w, const char* what) {
        if (!w) die(what, w.error());
    };
    must(cluster.write("create table t(x integer primary key, y blob)", 60'000), "cluster write");
    // Two rows of 1 MiB per write keeps each payload small beside the tick.
    // A write whose fate a change of leader left open may have landed or
    // not: the image only needs its size, so the fill goes on regardless.
    for (uint64_t written = 0, attempts = 0; written < mib; attempts++) {
        if (attempts > mib) die("cluster fill", Error::Timeout);
        if (cluster.write("insert into t(y) values (randomblob(1048576)), (randomblob(1048576))", 60'000))
            written += 2;
    }
    if (!decide_noops(cluster, 10'100)) die("no-ops", Error::Timeout);
    // No-ops alone never call for a checkpoint: a write past the last one
    // does, and its anchor lets the trim pass the fill.
    must(cluster.write("insert into t(y) values ('ready')", 60'000), "cluster write");
    const bool trimmed = qv::test::wait_until(
        [&] {
            for (uint32_t id = 1; id <= 3; id++)
                if (cluster.view(id).first_retained_slot <= 2) return false;
            return true;
        },
        120'000);
    if (!trimmed) die("trim", Error::Timeout);

    auto leader = cluster.wait_for_leader(30'000);
    if (!leader) die("leader", Error::Unavailable);
    auto ballot_of = [&](uint32_t id) {
        Ballot b;
        bool leads = false;
        cluster.with_node(id, [&](NodeRuntime& node) {
            b = node.engine->core->ballot;
            leads = paxos_is_leader(*node.engine->core);
        });
        return std::pair(b, leads);
    };
    const auto before = ballot_of(*leader);

    std::atomic<bool> done{false};
    std::vector<TickWatch> watch(3);
    // One watcher per voter, each taking only that node's mutex (the
    // harness's own lock would tie the three together): a tick held back by
    // a long hold of the mutex shows as a long gap.
    std::vector<std::thread> watchers;
    for (uint32_t id = 1; id <= 3; id++) {
        NodeRuntime* runtime = nullptr;
        cluster.with_node(id, [&](NodeRuntime& node) { runtime = &node; });
        if (runtime == nullptr) die("watch", Error::Unavailable);
        const std::string pin_file = cluster.settings(id).data_dir + "/transfer-pin.db";
        watchers.emplace_back([&done, &w = watch[id - 1], runtime, pin_file] {
            while (!done.load()) {
                uint64_t tick = 0;
                {
                    std::lock_guard lock(runtime->mutex);
                    tick = runtime->tick;
                }
                const uint64_t now = platform::monotonic_ns();
                if (tick != w.tick) {
                    if (w.seen_ns != 0) w.largest_gap_ns = std::max(w.largest_gap_ns, now - w.seen_ns);
                    w.tick = tick;
                    w.seen_ns = now;
                }
                if (!w.pinned && std::filesystem::exists(pin_file)) w.pinned = true;
                platform::sleep_ms(1);
            }
        });
    }
    std::atomic<uint64_t> writes{0};
    std::atomic<uint64_t> failed_writes{0};
    // The client write path of the leader, as a client's writes take it:
    // through the write gate, with the node mutex let go while the
    // statement runs and its payload is stored.
    std::thread writer([&] {
        NodeRuntime* node = nullptr;
        while (!done.load()) {
            if (node == nullptr) {
                auto now_leading = cluster.wait_for_leader(10'000);
                if (now_leading) cluster.with_node(*now_leading, [&](NodeRuntime& n) { node = &n; });
                if (node == nullptr) continue;
            }
            auto written = run_client_write(*node, [](Engine& engine) -> Result<ExecAnswer> {
                QV_ASSIGN_OR_RETURN(WriteOutcome outcome,
                                    execute_write(engine, true, WriteRequest::of_script("insert into t(y) values ('during')"),
                                                  {}, nullptr));
                ExecAnswer answer;
                answer.slot = outcome.slot;
                return answer;
            });
            if (written) {
                writes++;
            } else {
                failed_writes++;
                if (written.error().error == Error::NotLeader) node = nullptr;
            }
        }
    });

    const Clock::time_point start = Clock::now();
    if (!cluster.start(4)) die("replica start", Error::Unavailable);
    const bool active = qv::test::wait_until(
        [&] {
            InstallationState s = InstallationState::none;
            cluster.with_node(4, [&](NodeRuntime& node) { s = node.install_state; });
            return s == InstallationState::active || s == InstallationState::failed;
        },
        600'000);
    const double transfer_s = qv::bench::seconds_since(start);
    done.store(true);
    writer.join();
    for (std::thread& t : watchers) t.join();
    InstallationState state = InstallationState::none;
    cluster.with_node(4, [&](NodeRuntime& node) { state = node.install_state; });
    const auto after = ballot_of(*leader);

    std::printf("cluster:  %llu MiB image to a new read replica while a client writes: %s in %.1f s; "
                "%llu writes acknowledged meanwhile (%llu refused or retried out)\n",
                static_cast<unsigned long long>(mib),
                active && state == InstallationState::active ? "installed" : "NOT installed", transfer_s,
                static_cast<unsigned long long>(writes.load()), static_cast<unsigned long long>(failed_writes.load()));
    for (uint32_t id = 1; id <= 3; id++) {
        const TickWatch& w = watch[id - 1];
        std::printf("cluster:  node %u (%s%s): largest gap between two ticks %.1f ms (tick 25 ms, election "
                    "timeout 250 ms)\n",
                    id, id == *leader ? "leader" : "follower", w.pinned ? ", the sender" : "",
                    double(w.largest_gap_ns) / 1e6);
    }
    std::printf("cluster:  leader ballot %s (round %llu before, %llu after; %s)\n",
                before.first == after.first && after.second ? "unchanged" : "CHANGED",
                static_cast<unsigned long long>(before.first.round),
                static_cast<unsigned long long>(after.first.round), after.second ? "still leader" : "no longer leader");
    std::fflush(stdout);
    cluster.stop_all();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_transfer <directory> [image MiB]\n");
        return 2;
    }
    const std::string run = argv[1];
    const uint64_t mib = argc > 2 ? std::stoull(argv[2]) : 1024;
    const std::string sender = run + "/transfer-sender";
    const std::string receiver = run + "/transfer-receiver";

    // Each side in a process of its own, so each peak is its own.
    pid_t preparer = ::fork();
    if (preparer == 0) {
        prepare(sender, receiver, mib);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(preparer, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;

    auto address = platform::ip_address("127.0.0.1", 0);
    auto listener = address ? platform::listen_socket(*address, 1) : Result<platform::Socket>(fail(address.error()));
    if (!listener) die("listen", listener.error());
    auto port = platform::local_port(*listener);
    if (!port) die("port", port.error());
    pid_t child = ::fork();
    if (child == 0) ::_exit(receive(receiver, *listener));
    platform::close_socket(*listener);
    send(sender, *port);
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    cluster_transfer(run, argc > 3 ? std::stoull(argv[3]) : 256);
    return 0;
}
