// State transfer of a large image over loopback TCP: a sender process pins
// its image and streams the offer, the chunks and the end; a receiver
// process stages, verifies and installs them. Prints each side's time and
// peak memory (which the chunk size bounds, not the image size), and the
// pin's copy rate with the image size at which the copy, done while a node
// holds its mutex, first outlasts a 25 ms tick.
// Usage: bench_transfer <directory> [image MiB, default 1024]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/bench_support.h"
#include "engine/engine.h"
#include "engine/sql/write_path.h"
#include "engine/transfer_install.h"
#include "engine/transfer_pin.h"
#include "engine/transfer_staging.h"
#include "node/transfer_frame_format.h"
#include "platform/socket.h"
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
    if (Status st = install_staged_image(e, offer); !st) die("install", st.error());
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
    platform::close_socket(*s);
    engine_close(std::move(a));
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
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
