// CRemoteOptions: the option record of qavelbase_remote_open. The layout is
// the interface.
#pragma once

#include <cstdint>

namespace qv {

struct CRemoteOptions {
    const char* const* seeds;  // "unix:<path>", or "<host>:<port>"
    uint64_t seed_count;       // 1..36
    const char* tls_ca;        // the three TLS paths come together or not at all
    const char* tls_cert;
    const char* tls_key;
    const char* auth_file;  // shared-secret file, or null
    uint8_t allow_psk;      // development shared-secret mode, loopback only
    uint64_t pool_size;     // 0 chooses by the seed count
    uint64_t connect_timeout_ms;    // 0 means 5,000
    uint64_t operation_timeout_ms;  // 0 means 10,000
    uint8_t has_expected_database_id;
    uint8_t expected_database_id[16];  // big-endian, as the status answer spells it
    uint64_t write_queue_timeout_ms;   // 0 means no limit
};

}  // namespace qv
