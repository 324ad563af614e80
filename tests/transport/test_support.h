// Shared pieces of the transport tests: in-memory streams, a one-shot
// loopback server, descriptor and thread counts, and TLS fixtures made with
// the openssl command.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "tests/platform/temp_dir.h"
#include "platform/thread.h"
#include "transport/byte_stream.h"
#include "transport/connection.h"
#include "transport/tls_context.h"

namespace qv::test {

// Serves bytes from a vector, at most `chunk` per read, then ends.
class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::vector<uint8_t> data, size_t chunk = SIZE_MAX)
        : data_(std::move(data)), chunk_(chunk) {}
    Result<size_t> read_some(std::span<uint8_t> out) override;
    size_t consumed() const { return pos_; }

private:
    std::vector<uint8_t> data_;
    size_t chunk_;
    size_t pos_ = 0;
};

class MemorySink : public ByteSink {
public:
    Status write_all(std::span<const uint8_t> data) override {
        bytes.insert(bytes.end(), data.begin(), data.end());
        return ok();
    }
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> to_bytes(std::string_view s);

// Listens on 127.0.0.1 (or another address), accepts one connection on a
// thread of its own and hands it to the handler.
class OneShotServer {
public:
    using Handler = std::function<void(std::unique_ptr<Connection>)>;
    explicit OneShotServer(Handler handler, const std::string& host = "127.0.0.1");
    ~OneShotServer();
    uint16_t port() const { return port_; }
    bool listening() const { return listener_.valid(); }
    // Waits for the handler to finish.
    void join();

private:
    platform::Socket listener_;
    uint16_t port_ = 0;
    platform::Thread thread_;
};

// Serves one client the way a node does: TLS when given a context, the
// hello, the handshake when given a secret, then one answer per request until
// the client leaves.
struct ServedClient {
    Error error = Error::None;  // the step that ended the service early
    std::string peer_name;
    int requests = 0;
};
ServedClient serve_client(Connection& conn, const TlsContext* tls, std::span<const uint8_t> secret,
                          const std::function<std::string(const std::string&)>& answer);

size_t open_descriptor_count();
size_t thread_count();
// The thread count once it has fallen to `limit`, or after 30 s: a joined
// thread is still listed for a moment while the kernel ends it, and threads
// a node detached (its connection threads) may take longer to end after it
// stopped on a crowded machine.
size_t settled_thread_count(size_t limit);
// The thread count to compare with afterwards. A sanitizer runtime starts a
// helper thread of its own when the first thread is made, so one is made,
// joined and waited out of the list before counting.
size_t thread_baseline();

// A fresh directory under the system's temporary directory, removed with
// its contents when the process that made it exits (on a failed test too),
// or, made in a forked child, when the test process exits; kept when
// QV_KEEP_TEST_DIRS is set to anything but 0.
// remove_test_dir and keep_test_dirs come with it.
std::string make_temp_dir();
void write_file(const std::string& path, std::string_view content, unsigned mode = 0600);
int run_command(const std::string& command);

// Certificates for the TLS tests, made once per process.
struct TlsFixtures {
    std::string dir;
    std::string ca;          // the cluster CA
    std::string foreign_ca;  // a CA nobody trusts
    // <name>.crt and <name>.key in dir for each certificate made.
    std::string crt(const std::string& name) const { return dir + "/" + name + ".crt"; }
    std::string key(const std::string& name) const { return dir + "/" + name + ".key"; }
};
const TlsFixtures& tls_fixtures();

}  // namespace qv::test
