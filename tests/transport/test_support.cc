/*
 * Supplies what the transport tests share: scripted in-memory input, a server that accepts one
 * connection on its own thread, a loop that answers requests over plain, TLS or shared-secret
 * connections, counts read from /proc, temporary folders and a shell runner. Temporary folders are
 * recorded with the pid that made them, so only that process removes them at exit. Forked children
 * put their folders under one folder named after the test process, and that process removes it.
 * Certificates are made once per process, mostly with the openssl command; the two whose common
 * names contain NUL bytes are built through the OpenSSL library.
 */
#include "tests/transport/test_support.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/thread.h"
#include "tests/platform/temp_dir.h"
#include "transport/frame_format.h"
#include "transport/hello_format.h"
#include "transport/psk_handshake.h"

namespace qv::test {

Result<size_t> MemorySource::read_some(std::span<uint8_t> out) {
    // Copies at most chunk_ bytes per call, fewer near the end, and returns 0 once the data is
    // used up; pos_ advances by exactly the bytes copied.
    size_t n = std::min({out.size(), data_.size() - pos_, chunk_});
    if (n > 0) std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
}

std::vector<uint8_t> to_bytes(std::string_view s) { return {s.begin(), s.end()}; }

OneShotServer::OneShotServer(Handler handler, const std::string& host) {
    // Port 0 lets the system choose the port, read back into port_. If the address or the listen
    // fails, no thread is started.
    auto address = platform::ip_address(host, 0);
    if (!address) return;
    auto listener = platform::listen_socket(*address, 4);
    if (!listener) return;
    listener_ = *listener;
    port_ = *platform::local_port(listener_);
    platform::Socket listening = listener_;
    // The thread takes its own copy of the socket handle and of the handler. It accepts one
    // connection and passes it on; if the accept fails, the handler never runs.
    thread_ = *platform::Thread::spawn([listening, handler = std::move(handler)] {
        auto accepted = platform::accept_socket(listening);
        if (accepted) handler(Connection::over_socket(*accepted));
    });
}

OneShotServer::~OneShotServer() { join(); }

// The thread is joined first because it may still be using the listener. Clearing listener_ keeps
// the destructor's later join from closing it a second time.
void OneShotServer::join() {
    thread_.join();
    if (listener_.valid()) platform::close_socket(listener_);
    listener_ = {};
}

// The loop has no exit but failure, so a client that hangs up ends it with the resulting read
// error, stored with the counts gathered so far.
ServedClient serve_client(Connection& conn, const TlsContext* tls, std::span<const uint8_t> secret,
                          const std::function<std::string(const std::string&)>& answer) {
    ServedClient served;
    auto stop = [&](Error e) {
        served.error = e;
        return served;
    };
    if (tls != nullptr) {
        // A client certificate is demanded only when the context was built as server_mutual;
        // peer_name is dereferenced after every successful handshake.
        Status st = conn.start_tls(*tls, TlsSide::accept, tls->role() == TlsContextRole::server_mutual);
        if (!st) return stop(st.error());
        served.peer_name = *conn.peer_name();
    }
    auto hello = read_hello(conn.reader());
    if (!hello) return stop(hello.error());
    // An empty secret skips the shared-secret handshake; otherwise the session is stored on the
    // connection, where read_connection_frame and write_connection_frame use it.
    if (!secret.empty()) {
        auto session = psk_authenticate_server(conn.reader(), conn.writer(), secret, hello->bytes);
        if (!session) return stop(session.error());
        conn.set_auth_session(std::move(*session));
    }
    for (;;) {
        auto request = read_connection_frame(conn);
        if (!request) return stop(request.error());
        if (request->kind != FrameKind::client_request) return stop(Error::InvalidFrame);
        served.requests++;
        std::string text = answer(std::string(request->payload.begin(), request->payload.end()));
        auto bytes = to_bytes(text);
        Status st = write_connection_frame(conn, FrameKind::client_response, bytes);
        if (st) st = conn.writer().flush();
        if (!st) return stop(st.error());
    }
}

// Counts the entries of a folder other than . and ..; a folder that cannot be opened counts as 0.
static size_t count_entries(const char* path) {
    DIR* d = opendir(path);
    if (d == nullptr) return 0;
    size_t n = 0;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) n++;
    }
    closedir(d);
    return n;
}

size_t open_descriptor_count() { return count_entries("/proc/self/fd"); }
size_t thread_count() { return count_entries("/proc/self/task"); }

// Starts and joins one helper thread, then waits up to 30 seconds for its /proc task entry to go,
// so a joined thread still listed there is not counted.
size_t thread_baseline() {
    std::atomic<pid_t> tid{0};
    platform::Thread::spawn([&] { tid = static_cast<pid_t>(::syscall(SYS_gettid)); })->join();
    const std::string listed = "/proc/self/task/" + std::to_string(tid.load());
    const uint64_t deadline = platform::monotonic_ms() + 30'000;
    while (::access(listed.c_str(), F_OK) == 0 && platform::monotonic_ms() < deadline) platform::sleep_ms(1);
    return thread_count();
}

// Polls every 10 ms until at most limit threads remain or 30 seconds pass, and returns the count
// either way so the caller's check sees the final number.
size_t settled_thread_count(size_t limit) {
    const uint64_t deadline = platform::monotonic_ms() + 30'000;
    while (thread_count() > limit && platform::monotonic_ms() < deadline) platform::sleep_ms(10);
    return thread_count();
}

namespace {

std::string temp_base() {
    const char* base = std::getenv("TMPDIR");
    return base ? base : "/tmp";
}

// The process the test binary started as, and the folder that holds the
// folders its forked children make: a child ends with _exit, past every
// destructor, so the test process removes them all when it exits.
const pid_t test_process = ::getpid();
// Fixed at static initialization, so a forked child inherits the parent's pid in this name.
const std::string children_dir = temp_base() + "/qv-transport-children-" + std::to_string(test_process);

// Every directory make_temp_dir made, with the process that made it: a
// forked child inherits the list but must not remove its parent's folders.
class MadeDirs {
public:
    // Removes only folders this process made; entries inherited through fork are skipped.
    ~MadeDirs() {
        std::lock_guard lock(mutex_);
        for (const auto& [pid, path] : dirs_)
            if (pid == ::getpid()) remove_test_dir(path);
    }
    void add(std::string path) {
        std::lock_guard lock(mutex_);
        dirs_.emplace_back(::getpid(), std::move(path));
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<pid_t, std::string>> dirs_;
};

MadeDirs& made_dirs() {
    static MadeDirs dirs;
    return dirs;
}

struct ChildrenDirOwner {
    ~ChildrenDirOwner() {
        std::error_code ignored;
        // Only the original test process removes the children's folder, and only if a child has
        // created it.
        if (::getpid() == test_process && std::filesystem::exists(children_dir, ignored))
            remove_test_dir(children_dir);
    }
} children_dir_owner;

}  // namespace

std::string make_temp_dir() {
    std::string parent = temp_base();
    if (::getpid() != test_process) {
        // Several children may share this folder, so EEXIST from a child that made it first is
        // accepted.
        if (::mkdir(children_dir.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("mkdir failed: " + children_dir);
        parent = children_dir;
    }
    std::string pattern = parent + "/qv-transport-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy
    // of the pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    made_dirs().add(buf.data());
    return buf.data();
}

void write_file(const std::string& path, std::string_view content, unsigned mode) {
    {
        // The stream closes at the end of this block, so the content is written before chmod runs;
        // errors from opening or writing are not reported.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), std::streamsize(content.size()));
    }
    chmod(path.c_str(), mode);
}

int run_command(const std::string& command) {
    // A command that could not run, or that was ended by a signal, gives -1, so only a normal exit
    // with status 0 returns 0.
    int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

static void make_cert(const TlsFixtures& f, const std::string& name, const std::string& subject,
                      const std::string& ca_name, int serial) {
    std::string quiet = " >/dev/null 2>&1";
    std::string key = f.key(name);
    std::string csr = f.dir + "/" + name + ".csr";
    // openssl req makes a P-256 key with no passphrase and a request for the given subject;
    // openssl x509 then signs it with the named CA, under the given serial, for 3 days.
    if (run_command("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key +
                    " -out " + csr + " -subj '" + subject + "'" + quiet) != 0 ||
        run_command("openssl x509 -req -in " + csr + " -CA " + f.crt(ca_name) + " -CAkey " + f.key(ca_name) +
                    " -set_serial " + std::to_string(serial) + " -days 3 -out " + f.crt(name) + quiet) != 0)
        throw std::runtime_error("openssl failed for " + name);
    chmod(key.c_str(), 0600);
}

// A certificate whose common name holds exactly the given bytes, NULs
// included, which the openssl command cannot write.
static void make_cert_with_raw_name(const TlsFixtures& f, const std::string& name, std::string_view common_name,
                                    int serial) {
    // Opens a PEM file and parses it with the PEM_read_* function it is given, throwing if either
    // step fails.
    auto read_pem = [](const std::string& path, auto reader) {
        FILE* file = std::fopen(path.c_str(), "r");
        if (file == nullptr) throw std::runtime_error("cannot open " + path);
        auto* object = reader(file, nullptr, nullptr, nullptr);
        std::fclose(file);
        if (object == nullptr) throw std::runtime_error("cannot parse " + path);
        return object;
    };
    X509* ca = read_pem(f.crt("ca"), PEM_read_X509);
    EVP_PKEY* ca_key = read_pem(f.key("ca"), PEM_read_PrivateKey);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // Each step runs only if the one before it succeeded. The common name is added with an
    // explicit length, so the NUL bytes inside it are kept. Version value 2 means X.509 v3, and
    // the certificate is valid from an hour before now until three days ahead.
    bool made = key != nullptr && cert != nullptr && X509_set_version(cert, 2) == 1 &&
                ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(cert), 3 * 86400) != nullptr &&
                X509_set_pubkey(cert, key) == 1 &&
                X509_NAME_add_entry_by_NID(X509_get_subject_name(cert), NID_commonName, MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char*>(common_name.data()),
                                           int(common_name.size()), -1, 0) == 1 &&
                X509_set_issuer_name(cert, X509_get_subject_name(ca)) == 1 &&
                X509_sign(cert, ca_key, EVP_sha256()) > 0;
    if (made) {
        FILE* crt = std::fopen(f.crt(name).c_str(), "w");
        FILE* pem = std::fopen(f.key(name).c_str(), "w");
        made = crt != nullptr && pem != nullptr && PEM_write_X509(crt, cert) == 1 &&
               PEM_write_PrivateKey(pem, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (crt != nullptr) std::fclose(crt);
        if (pem != nullptr) std::fclose(pem);
        chmod(f.key(name).c_str(), 0600);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
    X509_free(ca);
    // Every object is freed before the failure is thrown.
    if (!made) throw std::runtime_error("cannot make " + name);
}

static void make_ca(const TlsFixtures& f, const std::string& name) {
    std::string key = f.key(name);
    if (run_command("openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                    key + " -out " + f.crt(name) + " -days 3 -subj '/CN=" + name + "' >/dev/null 2>&1") != 0)
        throw std::runtime_error("openssl failed for " + name);
    chmod(key.c_str(), 0600);
}

const TlsFixtures& tls_fixtures() {
    // Built once, on the first call, by thread-safe static initialization; every caller after that
    // gets the same files.
    static const TlsFixtures fixtures = [] {
        TlsFixtures f;
        f.dir = make_temp_dir();
        make_ca(f, "ca");
        make_ca(f, "foreign-ca");
        f.ca = f.crt("ca");
        f.foreign_ca = f.crt("foreign-ca");
        int serial = 1;
        struct CertRequest {
            const char* name;
            std::string subject;
            const char* ca;
        };
        // qavel-admin- is 12 characters long, so cn63 and cn64 have common names of 63 and 64
        // characters. foreign-node1 reuses node1's name under the other CA.
        const CertRequest requests[] = {
            {"node1", "/CN=qavel-node-1", "ca"},
            {"node2", "/CN=qavel-node-2", "ca"},
            {"node7", "/CN=qavel-node-7", "ca"},
            {"node0", "/CN=qavel-node-0", "ca"},
            {"node-bare", "/CN=qavel-node-", "ca"},
            {"node07", "/CN=qavel-node-07", "ca"},
            {"admin", "/CN=qavel-admin-ops", "ca"},
            {"app", "/CN=inventory-app", "ca"},
            {"auditor", "/CN=qavel-admin-audit", "ca"},
            {"cn63", "/CN=qavel-admin-" + std::string(51, 'a'), "ca"},
            {"cn64", "/CN=qavel-admin-" + std::string(52, 'a'), "ca"},
            {"two-cn", "/CN=qavel-node-3/CN=qavel-node-4", "ca"},
            {"foreign-node1", "/CN=qavel-node-1", "foreign-ca"},
        };
        for (const CertRequest& s : requests) make_cert(f, s.name, s.subject, s.ca, serial++);
        // Each name starts with a valid name followed by a NUL and more bytes: 12 + 1 + 6 = 19 and
        // 15 + 1 + 1 = 17.
        make_cert_with_raw_name(f, "node1-nul", std::string_view("qavel-node-1\0.other", 19), serial++);
        make_cert_with_raw_name(f, "admin-nul", std::string_view("qavel-admin-ops\0x", 17), serial++);
        return f;
    }();
    // The keys and certificates go when the process ends.
    struct Remover {
        std::string dir;
        ~Remover() { run_command("rm -rf '" + dir + "'"); }
    };
    // Its destructor runs at process exit and deletes the fixture folder.
    static const Remover remover{fixtures.dir};
    return fixtures;
}

}  // namespace qv::test
