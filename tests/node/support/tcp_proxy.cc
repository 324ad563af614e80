/*
 * Forwards each accepted loopback connection to one target through four threads per Link: in each
 * direction a reader queues Chunks into that direction's Pipe and a writer drains it. The
 * behaviour is read twice, when bytes are read (dropping) and when they leave (dropping again,
 * delay and pacing), so a switch takes effect on bytes already queued. end_link() cuts a
 * connection by shutting down both sockets and marking both pipes closing, which wakes every
 * waiter; each thread bumps `ended` as it returns, and the last one lowers the open count. Stats
 * change only through count(), which wakes wait_for(). stop() ends accepting, joins the acceptor,
 * then cuts, joins and closes every link.
 */
#include "tests/node/support/tcp_proxy.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <vector>

#include "platform/clock.h"

namespace qv::test {

namespace {

using Clock = std::chrono::steady_clock;

// One read fills at most this much, so each Chunk is at most 16 KiB.
constexpr size_t kReadBytes = 16 * 1024;
// Bytes held per direction before the reader stops taking more, so a delayed
// or slow direction pushes back on its sender instead of growing.
constexpr size_t kMaxQueuedBytes = 1 << 20;
// Slow mode writes in pieces of a hundredth of a second's worth.
constexpr uint64_t kSlowPiecesPerSecond = 100;
// Two seconds, in nanoseconds, added to the monotonic clock.
constexpr uint64_t kDialTimeoutNs = 2'000'000'000;
// A reader and a writer per direction; the order matches `bodies` in admit().
constexpr int kThreadsPerLink = 4;

// The direction's value (0 or 1) indexes the pipes, the behaviours and the per-direction stats.
size_t index(ProxyDirection d) { return static_cast<size_t>(d); }

// Both modes drop bytes; partition also cuts connections, done in set() and admit().
bool drops(const ProxyBehaviour& b) {
    return b.mode == ProxyBehaviour::Mode::Partition || b.mode == ProxyBehaviour::Mode::BlackHole;
}

}  // namespace

struct TcpProxy::Chunk {
    std::vector<uint8_t> bytes;
    // Bytes of this chunk already taken; slow mode takes a chunk in several pieces.
    size_t sent = 0;
    // The earliest time the writer may send it: arrival, plus the delay in delay mode.
    Clock::time_point due;
};

// One direction of a connection: the reader queues, the writer sends.
struct TcpProxy::Pipe {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Chunk> queue;
    // Unsent bytes in `queue`; the reader waits only while this is at the cap, so one read can
    // pass it by up to 16 KiB.
    size_t queued_bytes = 0;
    // Lets the writer end once the queue is drained instead of waiting forever.
    bool source_ended = false;
    bool closing = false;  // the connection was cut
    // Next time a slow-mode piece may go; it persists across chunks.
    Clock::time_point next_send{};  // slow mode pacing
};

struct TcpProxy::Link {
    Link(platform::Socket c, platform::Socket t) : client(c), target(t) {}
    platform::Socket client;
    platform::Socket target;
    std::array<Pipe, 2> pipes;
    std::array<platform::Thread, kThreadsPerLink> threads;
    // Makes the socket shutdown in end_link() happen once however many threads cut the link.
    std::atomic<bool> cut{false};
    std::atomic<int> ended{0};  // threads that returned; the last one counts the link closed
};

TcpProxy::TcpProxy(platform::Socket listener, uint16_t port, platform::SocketAddress target)
    : listener_(listener), port_(port), target_(target) {}

Result<std::unique_ptr<TcpProxy>> TcpProxy::start(std::string_view target_host, uint16_t target_port) {
    QV_ASSIGN_OR_RETURN(platform::SocketAddress target, platform::ip_address(target_host, target_port));
    QV_ASSIGN_OR_RETURN(platform::SocketAddress local, platform::ip_address("127.0.0.1", 0));
    // The listener is closed on a later failure here because no proxy owns it yet.
    QV_ASSIGN_OR_RETURN(platform::Socket listener, platform::listen_socket(local, 64));
    Result<uint16_t> port = platform::local_port(listener);
    if (!port) {
        platform::close_socket(listener);
        return fail(port.error());
    }
    // The constructor is private, so make_unique cannot be used.
    std::unique_ptr<TcpProxy> proxy(new TcpProxy(listener, *port, target));
    // The acceptor gets a raw pointer; the proxy's address is stable because it lives behind the
    // unique_ptr.
    QV_ASSIGN_OR_RETURN(proxy->acceptor_, platform::Thread::spawn([p = proxy.get()] { p->accept_loop(); }));
    return proxy;
}

TcpProxy::~TcpProxy() { stop(); }

void TcpProxy::set(ProxyDirection direction, ProxyBehaviour behaviour) {
    {
        std::lock_guard lock(behaviour_mutex_);
        // Stored before the links are touched, so a thread woken below reads the new behaviour.
        behaviour_[index(direction)] = behaviour;
    }
    std::lock_guard lock(links_mutex_);
    for (const std::unique_ptr<Link>& link : links_) {
        // A partition of either direction cuts every connection, since one direction of TCP cannot
        // die alone.
        if (behaviour.mode == ProxyBehaviour::Mode::Partition) {
            end_link(*link);
            continue;
        }
        // A writer waiting out a delay or a slow pace looks again.
        Pipe& pipe = link->pipes[index(direction)];
        // Notified under the pipe mutex so a writer between its check and its wait cannot miss the
        // wake.
        std::lock_guard pipe_lock(pipe.mutex);
        pipe.changed.notify_all();
    }
}

void TcpProxy::set_both(ProxyBehaviour behaviour) {
    set(ProxyDirection::ToTarget, behaviour);
    set(ProxyDirection::ToClient, behaviour);
}

ProxyStats TcpProxy::stats() const {
    std::lock_guard lock(stats_mutex_);
    return stats_;
}

bool TcpProxy::wait_for(const std::function<bool(const ProxyStats&)>& predicate,
                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(stats_mutex_);
    // The predicate runs under the stats mutex; count() notifies after every change.
    return stats_changed_.wait_for(lock, timeout, [&] { return predicate(stats_); });
}

void TcpProxy::stop() {
    {
        std::lock_guard lock(links_mutex_);
        // `stopped_` makes a second call return at once; `stopping_` is what the acceptor and
        // admit() check.
        if (stopped_) return;
        stopped_ = stopping_ = true;
    }
    // Wakes the blocked accept; the descriptor closes once the thread is gone.
    platform::shutdown_socket(listener_);
    acceptor_.join();
    // Closed only after the join, so the acceptor never uses a descriptor number that could be
    // reused.
    platform::close_socket(listener_);
    std::list<std::unique_ptr<Link>> links;
    {
        std::lock_guard lock(links_mutex_);
        for (const std::unique_ptr<Link>& link : links_) end_link(*link);
        // With the acceptor joined no reap can run, so the swapped-out list is the only owner of
        // the links.
        links.swap(links_);
    }
    for (const std::unique_ptr<Link>& link : links) {
        for (platform::Thread& t : link->threads) t.join();
        platform::close_socket(link->client);
        platform::close_socket(link->target);
    }
}

void TcpProxy::accept_loop() {
    for (;;) {
        // Stop is checked after every accept returns, so a connection accepted as stop begins is
        // closed, not admitted.
        Result<platform::Socket> client = platform::accept_socket(listener_);
        bool stopping;
        {
            std::lock_guard lock(links_mutex_);
            stopping = stopping_;
        }
        if (stopping) {
            if (client) platform::close_socket(*client);
            return;
        }
        if (!client) {
            // Out of descriptors or a connection that died in the backlog:
            // try again without spinning.
            platform::sleep_ms(10);
            continue;
        }
        // Finished links are reaped only when a connection arrives; otherwise they wait for
        // stop().
        reap_finished_links();
        admit(*client);
    }
}

void TcpProxy::admit(platform::Socket client) {
    // Counted before any refusal, so `accepted` includes refused connections.
    count([](ProxyStats& s) { ++s.accepted; });
    auto refuse = [&](platform::Socket target) {
        platform::close_socket(client);
        platform::close_socket(target);
        count([](ProxyStats& s) { ++s.refused; });
    };
    // Checked before dialling the target so a partition costs no connect.
    if (partitioned()) return refuse({});
    Result<platform::Socket> target =
        platform::connect_socket(target_, platform::monotonic_ns() + kDialTimeoutNs);
    if (!target) return refuse({});
    auto owned = std::make_unique<Link>(client, *target);
    // The reference outlives the move into `links_`; a link leaves the list only after its threads
    // are joined, so the `&link` captures stay valid.
    Link& link = *owned;
    {
        std::lock_guard lock(links_mutex_);
        // A partition set while the target was dialled refuses this one too.
        if (stopping_ || partitioned()) return refuse(*target);
        links_.push_back(std::move(owned));
    }
    count([](ProxyStats& s) { ++s.open; });
    const std::array<std::function<void()>, kThreadsPerLink> bodies = {
        [this, &link] { read_pipe(link, ProxyDirection::ToTarget); },
        [this, &link] { write_pipe(link, ProxyDirection::ToTarget); },
        [this, &link] { read_pipe(link, ProxyDirection::ToClient); },
        [this, &link] { write_pipe(link, ProxyDirection::ToClient); },
    };
    for (size_t i = 0; i < bodies.size(); ++i) {
        Result<platform::Thread> t = platform::Thread::spawn(bodies[i]);
        if (!t) {
            // The threads already running see the cut and end; those never
            // started are counted as ended here.
            end_link(link);
            // Spawning body 2 fails: the two running threads add 1 each and this adds 2, reaching
            // 4, so whichever arrives last lowers the open count exactly once.
            int missing = static_cast<int>(bodies.size() - i);
            if (link.ended.fetch_add(missing) + missing == kThreadsPerLink) {
                count([](ProxyStats& s) { --s.open; });
            }
            return;
        }
        link.threads[i] = std::move(*t);
    }
}

void TcpProxy::reap_finished_links() {
    std::lock_guard lock(links_mutex_);
    for (auto it = links_.begin(); it != links_.end();) {
        Link& link = **it;
        // Only links whose four threads have all returned are taken, so these joins do not block.
        if (link.ended.load() != kThreadsPerLink) {
            ++it;
            continue;
        }
        for (platform::Thread& t : link.threads) t.join();
        platform::close_socket(link.client);
        platform::close_socket(link.target);
        it = links_.erase(it);
    }
}

void TcpProxy::read_pipe(Link& link, ProxyDirection direction) {
    platform::Socket source = direction == ProxyDirection::ToTarget ? link.client : link.target;
    Pipe& pipe = link.pipes[index(direction)];
    std::vector<uint8_t> buffer(kReadBytes);
    for (;;) {
        Result<size_t> n = platform::recv_some(source, buffer);
        // End of stream or an error ends the reader.
        if (!n || *n == 0) break;
        ProxyBehaviour b = behaviour(direction);
        // Dropped bytes are counted but never queued, so they take no room in the pipe.
        if (drops(b)) {
            count([&](ProxyStats& s) { s.swallowed[index(direction)] += *n; });
            continue;
        }
        Chunk chunk{std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(*n)), 0,
                    Clock::now()};
        // Chunks queue in arrival order and the writer serves only the front, so a shorter delay
        // set later cannot overtake earlier bytes.
        if (b.mode == ProxyBehaviour::Mode::Delay) chunk.due += std::chrono::milliseconds(b.delay_ms);
        std::unique_lock lock(pipe.mutex);
        // Back-pressure: while the pipe is full the reader stops reading, so the sender's socket
        // buffers fill up.
        pipe.changed.wait(lock, [&] { return pipe.closing || pipe.queued_bytes < kMaxQueuedBytes; });
        // After a cut the chunk just read is dropped.
        if (pipe.closing) break;
        pipe.queued_bytes += *n;
        pipe.queue.push_back(std::move(chunk));
        pipe.changed.notify_all();
    }
    {
        std::lock_guard lock(pipe.mutex);
        // Tells the writer to end once it has drained the queue.
        pipe.source_ended = true;
        pipe.changed.notify_all();
    }
    if (link.ended.fetch_add(1) + 1 == kThreadsPerLink) count([](ProxyStats& s) { --s.open; });
}

void TcpProxy::write_pipe(Link& link, ProxyDirection direction) {
    platform::Socket sink = direction == ProxyDirection::ToTarget ? link.target : link.client;
    Pipe& pipe = link.pipes[index(direction)];
    std::vector<uint8_t> piece;
    std::unique_lock lock(pipe.mutex);
    // A cut stops the writer at once, with queued bytes discarded.
    while (!pipe.closing) {
        if (pipe.queue.empty()) {
            if (pipe.source_ended) break;
            pipe.changed.wait(lock);
            continue;
        }
        Chunk& chunk = pipe.queue.front();
        Clock::time_point now = Clock::now();
        // Waits for the front chunk's due time; the loop re-checks because set() and end_link()
        // wake it early.
        if (chunk.due > now) {
            pipe.changed.wait_until(lock, chunk.due);
            continue;
        }
        // The behaviour when the bytes leave decides: bytes held back by a
        // delay are still swallowed by a black hole set meanwhile.
        ProxyBehaviour b = behaviour(direction);
        size_t take = chunk.bytes.size() - chunk.sent;
        if (b.mode == ProxyBehaviour::Mode::Slow) {
            if (pipe.next_send > now) {
                pipe.changed.wait_until(lock, pipe.next_send);
                continue;
            }
            // At 10,000 bytes/s a piece is 100 bytes and `next_send` moves 100 × 1e9 / 10,000 ns =
            // 10 ms on. The rate floor of 1 avoids a division by zero; below 100 bytes/s pieces
            // are 1 byte.
            uint64_t rate = std::max<uint64_t>(b.bytes_per_second, 1);
            take = std::min<size_t>(take, std::max<uint64_t>(rate / kSlowPiecesPerSecond, 1));
            // Starting from `now` when later means idle time earns no burst of credit.
            pipe.next_send = std::max(pipe.next_send, now) +
                             std::chrono::nanoseconds(take * uint64_t(1'000'000'000) / rate);
        }
        piece.assign(chunk.bytes.begin() + static_cast<ptrdiff_t>(chunk.sent),
                     chunk.bytes.begin() + static_cast<ptrdiff_t>(chunk.sent + take));
        chunk.sent += take;
        if (chunk.sent == chunk.bytes.size()) pipe.queue.pop_front();
        // Room is freed as soon as the piece is taken, before the send, and the reader waiting for
        // room is woken.
        pipe.queued_bytes -= take;
        pipe.changed.notify_all();
        // Checked after taking, so a chunk held by a delay is swallowed if a black hole was set
        // meanwhile.
        if (drops(b)) {
            count([&](ProxyStats& s) { s.swallowed[index(direction)] += take; });
            continue;
        }
        // The pipe lock is released during the send so the reader and set() are not held up by a
        // slow sink.
        lock.unlock();
        Status sent = platform::send_all(sink, piece);
        if (sent) count([&](ProxyStats& s) { s.forwarded[index(direction)] += take; });
        lock.lock();
        // A failed send ends this writer; the cut below ends the rest.
        if (!sent) break;
    }
    lock.unlock();
    // Either side's end ends the whole connection.
    end_link(link);
    if (link.ended.fetch_add(1) + 1 == kThreadsPerLink) count([](ProxyStats& s) { --s.open; });
}

void TcpProxy::end_link(Link& link) {
    if (!link.cut.exchange(true)) {
        platform::shutdown_socket(link.client);
        platform::shutdown_socket(link.target);
    }
    // Pipes are marked closing on every call, waking any thread still waiting.
    for (Pipe& pipe : link.pipes) {
        std::lock_guard lock(pipe.mutex);
        pipe.closing = true;
        pipe.changed.notify_all();
    }
}

ProxyBehaviour TcpProxy::behaviour(ProxyDirection direction) const {
    std::lock_guard lock(behaviour_mutex_);
    return behaviour_[index(direction)];
}

bool TcpProxy::partitioned() const {
    std::lock_guard lock(behaviour_mutex_);
    return behaviour_[0].mode == ProxyBehaviour::Mode::Partition ||
           behaviour_[1].mode == ProxyBehaviour::Mode::Partition;
}

// Every stats change passes here, so wait_for() sees each one.
void TcpProxy::count(const std::function<void(ProxyStats&)>& change) {
    std::lock_guard lock(stats_mutex_);
    change(stats_);
    stats_changed_.notify_all();
}

}  // namespace qv::test
