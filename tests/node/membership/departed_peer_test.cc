// A voter removed by a replacement keeps its certificate. Once it retired,
// a test listens at its address with its key and dials the members that
// went on, as it: it learns how its own configuration ended, and nothing
// the next configuration wrote, and nothing it sends in the next
// configuration's name changes a member's state.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/consensus/paxos_core.h"
#include "node/links/outbox.h"
#include "node/membership/voter_replacement.h"
#include "node/pump/node_pump.h"
#include "node/replication/peer_session_format.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "tests/node/membership/replacement_test_support.h"
#include "tests/node/support/cluster_harness.h"
#include "transport/hello_format.h"
#include "transport/tls_context.h"

namespace qv::test {
namespace {

constexpr uint64_t kWaitMs = 30'000;

// One frame a member's link delivered to the removed voter's address.
struct Delivered {
    uint32_t from = 0;
    ReceivedFrame frame;
};

// The removed voter's certificate, at its address and dialling out.
class Impostor {
public:
    explicit Impostor(const NodeSettings& removed) : removed_(removed) {
        const TlsFiles files{removed.tls_cert_path, removed.tls_key_path, removed.tls_ca_path};
        client_.emplace(*tls_client_context(files));
        server_.emplace(*tls_server_context_mutual(files));
        listener_ = *platform::listen_socket(*platform::ip_address(removed.listen_host, removed.listen_port), 16);
        acceptor_ = *platform::Thread::spawn([this] { accept_links(); });
    }
    ~Impostor() {
        platform::shutdown_socket(listener_);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (platform::Socket s : accepted_) platform::shutdown_socket(s);
        }
        for (platform::Thread& t : readers_) t.join();
        platform::close_socket(listener_);
    }

    // A session with `member` as the removed voter, its hello naming
    // `configuration`; null when the dial fails.
    std::unique_ptr<Connection> dial(const NodeSettings& member, const DatabaseId& database, uint64_t configuration) {
        auto socket = platform::connect_socket(*platform::ip_address(member.listen_host, member.listen_port),
                                               platform::monotonic_ns() + 5'000'000'000ull);
        if (!socket) return nullptr;
        auto connection = Connection::over_socket(*socket);
        if (!connection->start_tls(*client_, TlsSide::connect, true)) return nullptr;
        Hello hello;
        hello.connection_class = ConnectionClass::node;
        hello.node_id = removed_.node_id;
        hello.database_id = database;
        hello.configuration_id = configuration;
        if (!write_frame(connection->writer(), FrameKind::hello, encode_hello(hello))) return nullptr;
        if (!connection->writer().flush()) return nullptr;
        return connection;
    }

    std::vector<Delivered> delivered() {
        std::lock_guard lock(mutex_);
        return delivered_;
    }

private:
    void accept_links() {
        for (;;) {
            auto socket = platform::accept_socket(listener_);
            if (!socket) return;
            std::lock_guard lock(mutex_);
            accepted_.push_back(*socket);
            readers_.push_back(*platform::Thread::spawn([this, s = *socket] { read_link(s); }));
        }
    }
    // The socket leaves the list before its connection closes it, so the
    // destructor never shuts down a descriptor number that was reused.
    void read_link(platform::Socket socket) {
        auto connection = Connection::over_socket(socket);
        read_frames(*connection);
        std::lock_guard lock(mutex_);
        std::erase_if(accepted_, [&](platform::Socket s) { return s.fd == socket.fd; });
    }
    void read_frames(Connection& connection) {
        if (!connection.start_tls(*server_, TlsSide::accept, true)) return;
        auto hello_frame = read_frame(connection.reader());
        if (!hello_frame || hello_frame->kind != FrameKind::hello) return;
        auto hello = decode_hello(hello_frame->payload);
        if (!hello) return;
        for (;;) {
            auto frame = read_frame(connection.reader());
            if (!frame) return;
            std::lock_guard lock(mutex_);
            delivered_.push_back({hello->node_id, std::move(*frame)});
        }
    }

    NodeSettings removed_;
    std::optional<TlsContext> client_;
    std::optional<TlsContext> server_;
    platform::Socket listener_;
    platform::Thread acceptor_;
    std::mutex mutex_;
    std::vector<platform::Socket> accepted_;
    std::vector<platform::Thread> readers_;
    std::vector<Delivered> delivered_;
};

// What a member's state shows of the removed voter's frames.
struct MemberState {
    uint64_t leader_commit = 0;
    size_t parked = 0;
    bool catch_up_toward_removed = false;
    uint64_t newer_configuration_heard = 0;
};

PaxosMessage from_removed(MessageKind kind, uint32_t removed, uint32_t member) {
    PaxosMessage m;
    m.kind = kind;
    m.from = removed;
    m.to = member;
    return m;
}

Status send(Connection& connection, uint64_t configuration, const PaxosMessage& m) {
    QV_ASSIGN_OR_RETURN(LinkFrame frame, consensus_message_frame(configuration, m));
    QV_TRY(connection.writer().write(frame));
    return connection.writer().flush();
}

// What the removed voter sends on its session, and what must not follow.
struct Attempt {
    const char* name;
    // The hello's configuration, relative to the one the voter left.
    uint64_t hello_configuration = 0;
    std::function<Status(Connection&, uint32_t removed, uint32_t member)> send;
};

class DepartedPeer : public ::testing::Test {
protected:
    void SetUp() override {
        ClusterOptions options;
        options.transport = ClusterTransport::mutual_tls;
        cluster_ = std::make_unique<Cluster>(options);
        ASSERT_TRUE(cluster_->start_all());
        ASSERT_TRUE(cluster_->write("create table t(x)", kWaitMs));
        ASSERT_TRUE(cluster_->wait_converged(kWaitMs));
        const std::optional<uint32_t> leader = cluster_->wait_for_leader();
        ASSERT_TRUE(leader);
        removed_ = *leader % 3 + 1;
        staying_ = {*leader, 6 - *leader - removed_};
        cluster_->with_node(*leader, [&](NodeRuntime& node) {
            left_ = node.engine->configuration_id;
            database_ = node.engine->database_id;
        });

        // Node 4 replaces the follower and never starts: the two that stay
        // make the next configuration's quorum. The follower hears the stop
        // sign, retires and is stopped.
        ReplacementArgs args{1, 0, removed_, 4, "127.0.0.1:" + std::to_string(unused_loopback_port())};
        Status submitted = fail(Error::NotLeader);
        ASSERT_TRUE(wait_until(
            [&] {
                cluster_->with_node(*leader, [&](NodeRuntime& node) {
                    if (!node.engine->registry) return;
                    args.expected_configuration_id = node.engine->registry->configuration_id;
                    submitted = submit_replacement(*node.engine, args);
                    node_pump(node);
                });
                return !transient_refusal(submitted);
            },
            kWaitMs));
        ASSERT_TRUE(submitted) << error_name(submitted.error());
        ASSERT_TRUE(wait_until([&] { return moved_on(); }, kWaitMs));
        ASSERT_TRUE(wait_until(
            [&] {
                bool retired = false;
                cluster_->with_node(removed_, [&](NodeRuntime& node) { retired = node.retired; });
                return retired;
            },
            kWaitMs));
        ASSERT_TRUE(cluster_->stop(removed_));

        // A row written after the removal: its payload is what must not leak.
        auto written = cluster_->write("insert into t values ('after the removal')", kWaitMs);
        ASSERT_TRUE(written);
        cluster_->with_node(written->leader, [&](NodeRuntime& node) {
            const WindowSlot& w = node.engine->core->window[written->slot % kWindowSlots];
            ASSERT_TRUE(w.slot == written->slot && w.decided && w.decided_value.is_command(CommandKind::write));
            secret_ = w.decided_value.command.write.payload_digest;
            decided_ = node.engine->core->decided_slot;
        });
        ASSERT_TRUE(cluster_->wait_applied(decided_, kWaitMs));
        impostor_ = std::make_unique<Impostor>(cluster_->settings(removed_));
    }
    void TearDown() override {
        impostor_.reset();
        if (cluster_) cluster_->stop_all();
    }

    bool moved_on() {
        bool all = true;
        for (uint32_t id : staying_)
            cluster_->with_node(id, [&](NodeRuntime& node) {
                all = all && node.engine->configuration_id == left_ + 1 && !node.engine->sealed();
            });
        return all;
    }
    uint64_t highest_decided() {
        uint64_t highest = 0;
        for (uint32_t id : staying_) highest = std::max(highest, cluster_->view(id).decided_slot);
        return highest;
    }
    MemberState state(uint32_t member) {
        MemberState s;
        cluster_->with_node(member, [&](NodeRuntime& node) {
            s.leader_commit = node.leader_commit;
            s.parked = node.parked.size();
            s.catch_up_toward_removed = node.catch_up_pending && node.catch_up_peer == removed_;
            s.newer_configuration_heard = node.newer_configuration_heard;
        });
        return s;
    }
    // How many commits of slot 1 framed in the configuration it left
    // `member` sent the removed voter: what a learn of that configuration
    // gets.
    size_t old_answers(uint32_t member) {
        size_t answers = 0;
        for (const Delivered& d : impostor_->delivered()) {
            if (d.from != member || d.frame.kind != FrameKind::consensus_message) continue;
            auto decoded = decode_consensus_frame(d.frame.payload);
            if (decoded && decoded->configuration_id == left_ && decoded->message.kind == MessageKind::commit &&
                decoded->message.slot == 1)
                answers++;
        }
        return answers;
    }
    // Sends a learn of slot 1 framed in the configuration the voter left
    // until `member` answers it: the member has then handled every frame
    // the session carried before. A member's link to the removed voter's
    // address may still be between two dials when the first answer goes.
    bool learn_old_end(Connection& session, uint32_t member) {
        const size_t before = old_answers(member);
        PaxosMessage learn = from_removed(MessageKind::learn, removed_, member);
        learn.from_slot = 1;
        learn.count = 1;
        for (int attempt = 0; attempt < 20; attempt++) {
            if (!send(session, left_, learn)) return false;
            if (wait_until([&] { return old_answers(member) > before; }, 1'000)) return true;
        }
        return false;
    }

    std::unique_ptr<Cluster> cluster_;
    std::unique_ptr<Impostor> impostor_;
    uint32_t removed_ = 0;
    std::vector<uint32_t> staying_;
    uint64_t left_ = 0;
    DatabaseId database_{};
    Digest secret_{};
    uint64_t decided_ = 0;
};

// Each attempt on a session of its own with each member that stayed, then
// a learn of the configuration the voter left: once that learn is
// answered, the member has handled every frame before it.
TEST_F(DepartedPeer, LearnsHowItsConfigurationEndedAndNothingMore) {
    const Digest secret = secret_;
    const uint64_t decided = decided_;
    const uint64_t next = left_ + 1;
    const std::vector<Attempt> attempts = {
        {"learns of the next configuration's slots", 1,
         [&](Connection& c, uint32_t removed, uint32_t member) -> Status {
             for (uint64_t from = 1; from <= decided; from += kSlotsPerRange) {
                 PaxosMessage learn = from_removed(MessageKind::learn, removed, member);
                 learn.from_slot = from;
                 learn.count = kSlotsPerRange;
                 QV_TRY(send(c, next, learn));
             }
             return ok();
         }},
        {"a payload written after the removal", 1,
         [&](Connection& c, uint32_t, uint32_t) -> Status {
             QV_TRY(write_frame(c.writer(), FrameKind::payload_request, secret));
             return c.writer().flush();
         }},
        {"a heartbeat naming the highest decided slot", 1,
         [&](Connection& c, uint32_t removed, uint32_t member) -> Status {
             PaxosMessage heartbeat = from_removed(MessageKind::heartbeat, removed, member);
             heartbeat.ballot = Ballot{1, removed, removed};
             heartbeat.decided_slot = (uint64_t(1) << 63) - 1;
             return send(c, next, heartbeat);
         }},
        {"accepts naming payloads that never come", 1,
         [&](Connection& c, uint32_t removed, uint32_t member) -> Status {
             for (uint32_t i = 0; i < kParkedHashLimit; i++) {
                 WriteEntry entry;
                 entry.payload_digest[0] = uint8_t(i);
                 entry.payload_digest[1] = 0x5a;
                 entry.payload_length = 1;
                 PaxosMessage accept = from_removed(MessageKind::accept, removed, member);
                 accept.ballot = Ballot{1, removed, removed};
                 accept.slot = decided + 1 + i;
                 accept.value = make_write_value(entry);
                 QV_TRY(send(c, next, accept));
             }
             return ok();
         }},
        {"a frame of a later configuration", 1,
         [&](Connection& c, uint32_t removed, uint32_t member) -> Status {
             return send(c, next + 1, from_removed(MessageKind::heartbeat, removed, member));
         }},
        {"a hello of a later configuration", 2, [](Connection&, uint32_t, uint32_t) -> Status { return ok(); }},
    };

    for (const Attempt& attempt : attempts) {
        SCOPED_TRACE(attempt.name);
        for (uint32_t member : staying_) {
            SCOPED_TRACE("member " + std::to_string(member));
            const MemberState before = state(member);
            auto session = impostor_->dial(cluster_->settings(member), database_, left_ + attempt.hello_configuration);
            ASSERT_TRUE(session);
            ASSERT_TRUE(attempt.send(*session, removed_, member));
            // What the removed voter may still ask: how its configuration ended.
            EXPECT_TRUE(learn_old_end(*session, member)) << "the learn of the configuration it left went unanswered";
            const MemberState after = state(member);
            EXPECT_LE(after.leader_commit, highest_decided());
            EXPECT_EQ(after.parked, 0u);
            EXPECT_FALSE(after.catch_up_toward_removed) << "catch-up asks the removed voter";
            EXPECT_EQ(after.newer_configuration_heard, before.newer_configuration_heard);
        }
    }

    // Nothing of the next configuration reached its address: no commit
    // framed in it, and not the payload written after the removal.
    for (const Delivered& d : impostor_->delivered()) {
        if (d.frame.kind == FrameKind::consensus_message) {
            auto decoded = decode_consensus_frame(d.frame.payload);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->configuration_id, left_) << "member " << d.from << " answered in the next configuration";
            EXPECT_LE(decoded->message.slot, decided) << "member " << d.from;
        }
        if (d.frame.kind == FrameKind::payload_data) {
            EXPECT_FALSE(std::equal(secret.begin(), secret.end(), d.frame.payload.begin()))
                << "member " << d.from << " sent the payload written after the removal";
        }
    }
    // The members still take writes and agree.
    ASSERT_TRUE(cluster_->write("insert into t values ('later')", kWaitMs));
}

}  // namespace
}  // namespace qv::test
