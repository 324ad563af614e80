/*
 * Gives OpenSSL a BIO that reads and writes a platform socket directly. The method table is built
 * once and shared. Each BIO carries a heap-allocated BioState holding the socket and an
 * end-of-stream flag, and bio_destroy deletes it. Failures clear the retry flags and return 0, so
 * OpenSSL treats them as errors rather than as a request to retry.
 */
#include "transport/tls_socket_bio.h"

#include <openssl/bio.h>

#include <span>

namespace qv {

namespace {

struct BioState {
    platform::Socket socket;
    bool eof = false;
};

BioState* state_of(BIO* bio) { return static_cast<BioState*>(BIO_get_data(bio)); }

int bio_write(BIO* bio, const char* data, size_t length, size_t* written) {
    BIO_clear_retry_flags(bio);
    auto sent = platform::send_some(state_of(bio)->socket,
                                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), length));
    // send_some may accept fewer bytes than asked for; *written reports how many it took.
    if (!sent) return 0;
    *written = *sent;
    return 1;
}

int bio_read(BIO* bio, char* out, size_t length, size_t* read_bytes) {
    BIO_clear_retry_flags(bio);
    BioState* state = state_of(bio);
    auto got = platform::recv_some(state->socket, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out), length));
    if (!got) return 0;
    // A zero-byte receive is end of stream, and the flag lets BIO_CTRL_EOF report it afterwards.
    if (*got == 0) {
        state->eof = true;
        return 0;
    }
    *read_bytes = *got;
    return 1;
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
        // Nothing is buffered here, so a flush always succeeds; every other control reports 0.
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_EOF: return state_of(bio)->eof ? 1 : 0;
        default: return 0;
    }
}

int bio_destroy(BIO* bio) {
    delete state_of(bio);
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    return 1;
}

BIO_METHOD* socket_bio_method() {
    // Built once on first use. If BIO_meth_new fails, the null is kept and every later call
    // returns null.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qv socket");
        if (m == nullptr) return m;
        BIO_meth_set_write_ex(m, bio_write);
        BIO_meth_set_read_ex(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_destroy(m, bio_destroy);
        return m;
    }();
    return method;
}

}  // namespace

BIO* new_socket_bio(platform::Socket socket) {
    BIO_METHOD* method = socket_bio_method();
    if (method == nullptr) return nullptr;
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return nullptr;
    // nothrow new turns an allocation failure into a null return. BIO_free then runs bio_destroy,
    // where deleting the null state does nothing.
    auto* state = new (std::nothrow) BioState{socket};
    if (state == nullptr) {
        BIO_free(bio);
        return nullptr;
    }
    BIO_set_data(bio, state);
    BIO_set_init(bio, 1);
    return bio;
}

}  // namespace qv
