/*
 * Sends one JSON request over a slot's connection, dialling seeds when there is none and, when
 * follow is set, chasing "not_leader" answers toward the leader. Each pass of the attempt loop
 * first dials if needed and checks a newly reached node against the database identity once the
 * slot is verified. It then exchanges the request under a deadline of the slot's budget. Failed
 * dials and redirects use up attempts. A failed exchange closes the connection and ends the call,
 * except for one redial of a pooled connection that returned nothing. DownNodes records this
 * call's dial results, and it drops redirect targets it reports as down.
 */
#include "client/remote/remote_slot.h"

#include "client/remote/answer_reading.h"
#include "client/remote/down_nodes.h"
#include "platform/clock.h"
#include "util/json_number.h"
#include "platform/socket.h"
#include "transport/auth_frame_format.h"
#include "transport/frame_format.h"

namespace qv {
namespace {

struct LeaderHint {
    uint32_t id;
    std::string host;
    uint16_t port;
};

struct RedirectAnswer {
    bool not_leader = false;
    std::optional<LeaderHint> leader;
};

// "leader" must be {"id": 1..2^32-1, "host": string, "port": below 65536};
// anything else names no leader.
Result<std::optional<LeaderHint>> read_leader(JsonReader& reader) {
    QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
    if (kind != JsonKind::Object) {
        QV_TRY(reader.skip_value());
        return std::optional<LeaderHint>();
    }
    std::optional<uint64_t> id;
    std::optional<uint64_t> port;
    std::optional<std::string> host;
    bool well_typed = true;
    QV_TRY(reader.begin_object());
    std::string name;
    for (;;) {
        QV_ASSIGN_OR_RETURN(bool more, reader.next_member(name));
        if (!more) break;
        QV_ASSIGN_OR_RETURN(JsonKind member, reader.peek());
        if ((name == "id" || name == "port") && member == JsonKind::Number) {
            QV_ASSIGN_OR_RETURN(std::string_view number, reader.read_number());
            // A number that does not fit a uint64, such as a negative or fractional one, marks the
            // hint ill-typed instead of failing the whole answer. Later duplicates overwrite
            // earlier ones.
            Result<uint64_t> value = json_number_to_u64(number);
            if (value) {
                (name == "id" ? id : port) = *value;
            } else {
                well_typed = false;
            }
        } else if (name == "host" && member == JsonKind::String) {
            std::string text;
            QV_TRY(reader.read_string(text));
            host = std::move(text);
        } else {
            if (name == "id" || name == "port" || name == "host") well_typed = false;
            QV_TRY(reader.skip_value());
        }
    }
    if (!well_typed || !id || !host || !port || *id == 0 || *id > UINT32_MAX || *port > UINT16_MAX)
        return std::optional<LeaderHint>();
    return std::optional<LeaderHint>(LeaderHint{uint32_t(*id), std::move(*host), uint16_t(*port)});
}

// Anything that does not read as a not-leader answer is the result.
RedirectAnswer read_redirect(std::string_view answer) {
    RedirectAnswer redirect;
    bool has_ok = false;
    bool ok_true = false;
    std::optional<std::string> error;
    std::optional<LeaderHint> leader;
    Status read = read_answer_members(answer, [&](const std::string& name, JsonReader& reader) -> Status {
        QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
        if (name == "ok") {
            has_ok = true;
            if (kind == JsonKind::Bool) {
                QV_ASSIGN_OR_RETURN(ok_true, reader.read_bool());
                return ok();
            }
        } else if (name == "error" && kind == JsonKind::String) {
            std::string text;
            QV_TRY(reader.read_string(text));
            error = std::move(text);
            return ok();
        } else if (name == "leader") {
            QV_ASSIGN_OR_RETURN(leader, read_leader(reader));
            return ok();
        }
        return reader.skip_value();
    });
    // A redirect requires all of the following: the answer reads, it has "ok", "ok" is not true,
    // and "error" is exactly "not_leader". Anything else is returned to the caller as the result.
    if (!read || !has_ok || ok_true || error != "not_leader") return redirect;
    redirect.not_leader = true;
    redirect.leader = std::move(leader);
    return redirect;
}

bool is_ip_literal(const std::string& host) {
    // Texts longer than 64 bytes are refused before address parsing.
    return host.size() <= 64 && platform::ip_address(host, 0).has_value();
}

// A seed that is the leader; else, under TLS, the leader's address when it
// is an IP literal (the certificate must then name the leader); else none.
std::optional<DialTarget> redirect_target(const RemoteSlot& slot, const LeaderHint& leader) {
    bool tls = slot.connect.tls != nullptr;
    for (const DialTarget& seed : slot.seeds) {
        if (!seed.unix_path && seed.port == leader.port && seed.host == leader.host) {
            DialTarget target = seed;
            // Under TLS, the dial demands the leader's node id from the seed. Without TLS there is
            // no id to check.
            target.expected_node_id = tls ? std::optional<uint32_t>(leader.id) : std::nullopt;
            return target;
        }
    }
    // A leader hostname that is not a seed is never dialled. Without TLS, a leader that is not a
    // seed yields none, and the next pass takes the next seed.
    if (tls && is_ip_literal(leader.host)) {
        return DialTarget{.host = leader.host, .unix_path = std::nullopt, .expected_node_id = leader.id,
                        .port = leader.port};
    }
    return std::nullopt;
}

// A clock that went back (only a test's can) does not make a connection idle.
bool idle_too_long(uint64_t last_used_ns, uint64_t now_ns) {
    // The limit is 300,000 ms, that is 3×10^11 ns.
    return now_ns > last_used_ns && now_ns - last_used_ns > kIdleConnectionMs * 1'000'000;
}

uint64_t deadline_after_ms(uint64_t ms) { return platform::monotonic_ns() + ms * 1'000'000; }

// A slot that was verified checks every node it newly reaches: a seed that
// now answers for another database must never receive the request.
Status check_new_node(RemoteSlot& slot) {
    if (!slot.verified || slot.identity == nullptr) return ok();
    QV_ASSIGN_OR_RETURN(std::string answer, exchange_request(*slot.connection, R"({"op":"status"})",
                                                             deadline_after_ms(slot.exchange_budget_ms)));
    return accept_status_answer(answer, *slot.identity);
}

}  // namespace

void close_slot_connection(RemoteSlot& slot) {
    if (slot.connection) connection_close(std::move(slot.connection));
    // The endpoint is cleared with the connection, so a later pass never mistakes it for the
    // current node.
    slot.endpoint.reset();
}

Result<std::string> remote_roundtrip(RemoteSlot& slot, std::string_view request, bool follow,
                                     RoundtripTrace* trace) {
    if (slot.seeds.empty()) return fail(Error::NoEndpoints);
    // Shared-secret framing allows a different payload limit. The size is checked before any dial.
    size_t limit = slot.connect.shared_secret.empty() ? kMaxFramePayload : kMaxAuthPayload;
    if (request.size() > limit) return fail(Error::FrameTooLarge);
    // A connection idle too long is closed before the loop, so the first pass dials a fresh one.
    if (slot.connection && idle_too_long(slot.last_used_ns, slot.idle_clock_ns())) close_slot_connection(slot);

    std::optional<DialTarget> target;
    DownNodes down;
    bool stale_redial_used = false;
    for (int attempt = 0; attempt < kRoundtripAttempts;) {
        bool dialled = false;
        if (!slot.connection) {
            // A redirect or stale-redial target takes precedence; otherwise the next seed after
            // seed_cursor is used.
            DialTarget endpoint = target ? std::move(*target) : down.next_seed(slot.seeds, slot.seed_cursor);
            target.reset();
            auto connection = connect_endpoint(endpoint, slot.connect, nullptr, std::nullopt);
            if (!connection) {
                down.note_failed_dial(endpoint);
                // Each failed dial uses up one of the 12 attempts and pauses 150 ms, so failed
                // dials alone pause at least 1,800 ms in all.
                attempt++;
                platform::sleep_ms(kFailedDialPauseMs);
                continue;
            }
            down.note_dialled(endpoint);
            slot.connection = std::move(*connection);
            slot.endpoint = std::move(endpoint);
            dialled = true;
            // A node that fails the identity check ends the call at once without using up an
            // attempt, and the request is never sent to it.
            Status checked = check_new_node(slot);
            if (!checked) {
                close_slot_connection(slot);
                return fail(checked.error());
            }
        }
        // The byte count taken before the exchange shows whether any part of an answer arrived.
        uint64_t received_before = slot.connection->reader().received();
        Result<std::string> answer =
            exchange_request(*slot.connection, request, deadline_after_ms(slot.exchange_budget_ms));
        slot.last_used_ns = slot.idle_clock_ns();
        if (!answer) {
            // The count rises even when a redial follows, because the node may already have run
            // the request.
            if (trace != nullptr) trace->unanswered_sends++;
            bool nothing_came_back = slot.connection->reader().received() == received_before;
            std::optional<DialTarget> same_node = std::move(slot.endpoint);
            close_slot_connection(slot);
            // A pooled connection that fails before any byte of the answer is
            // most often one the node dropped while it sat idle: dial the same
            // node once more before the failure counts.
            if (!dialled && nothing_came_back && !stale_redial_used) {
                // This happens at most once per call, and only for a connection that was not
                // dialled in this pass.
                stale_redial_used = true;
                target = std::move(same_node);
                continue;
            }
            return fail(answer.error());
        }
        // Without follow, even a not_leader answer is returned as is.
        if (!follow) return answer;
        RedirectAnswer redirect = read_redirect(*answer);
        if (!redirect.not_leader) return answer;
        attempt++;
        // A hint that yields no target, or a target marked down, leaves target empty, so the next
        // pass dials the next seed.
        if (redirect.leader) target = redirect_target(slot, *redirect.leader);
        if (target && down.is_down(*target)) target.reset();
        close_slot_connection(slot);
        platform::sleep_ms(kRedirectPauseMs);
    }
    // This is reached only after 12 attempts spent on failed dials and redirects.
    return fail(Error::NoLeaderReachable);
}

}  // namespace qv
