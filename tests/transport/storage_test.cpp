// The buffer storages that a record lends to each of its sessions: a new session is refused
// until the freed one has given them back, and they come back with nothing of it left.
#include "support.h"
#include <gtest/gtest.h>
#include <openssl/buffer.h>
#include <string>
#include <thread>
#include <vector>

namespace {

struct storage_test : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(support::load_context(support::certs().ecdsa)); }
    void TearDown() override { support::drop_context(); }
};

// A create made from inside the freeing of a session, after the use count reached 0: what
// another thread could do while the freeing thread is still at work on the lent storages.
struct create_in_free {
    G_TLS* tls = nullptr;
    SOCKET socket = INVALID_SOCKET;
    int calls = 0;
    int32_t result = 0;
    void run() {
        if (calls++ == 0) result = tls->create(socket);
    }
};
create_in_free* in_free = nullptr;

// Runs when the library writes an alert: the close_notify of the freeing's SSL_shutdown.
void on_alert_written(const SSL*, int where, int) {
    if ((where & SSL_CB_WRITE_ALERT) != 0) in_free->run();
}

// Runs on each step of the write buffer; BIO_CB_FREE comes from SSL_free.
long on_write_buffer_step(BIO*, int oper, const char*, size_t, int, long, int ret, size_t*) {
    if (oper == BIO_CB_FREE) in_free->run();
    return ret;
}

struct free_window {
    const char* name;
    void (*hook)(G_TLS& tls);
};

TEST_F(storage_test, create_is_refused_and_reported_until_the_freed_session_gave_them_back) {
    const free_window windows[] = {
        {"while its close_notify is written",
         [](G_TLS& tls) { SSL_set_info_callback(tls.ssl.load(), on_alert_written); }},
        {"while its memory buffers are freed",
         [](G_TLS& tls) { BIO_set_callback_ex(tls.wbio.load(), on_write_buffer_step); }},
    };
    for (const free_window& window : windows) {
        SCOPED_TRACE(window.name);
        support::tls_pair pair;
        ASSERT_EQ(pair.open(), 0);
        ASSERT_TRUE(pair.client_ok);
        SOCKET socket = pair.tls.so.load();
        create_in_free probe{&pair.tls, socket};
        in_free = &probe;
        window.hook(pair.tls);
        {
            support::console_capture console;
            pair.tls.close();
            EXPECT_EQ(console.out, "tls.create::storages_lent  refs 0  so " +
                                       std::to_string(int(socket)) + " " +
                                       std::to_string(int(socket)) + "\n");
        }
        in_free = nullptr;
        EXPECT_EQ(probe.calls, 1);
        EXPECT_EQ(probe.result, -1);
        EXPECT_EQ(pair.tls.ssl.load(), nullptr);
        EXPECT_EQ(pair.tls.refs.load(), 0);
    }
}

// True when every byte of the storage's capacity is 0.
bool wiped(const BUF_MEM* storage) {
    for (size_t i = 0; i < storage->max; ++i)
        if (storage->data[i] != 0) return false;
    return true;
}

// Receives size bytes on the record, or fewer when its stream ends first.
std::vector<uint8_t> receive_exact(G_TLS& tls, size_t size) {
    std::vector<uint8_t> got(size);
    size_t have = 0;
    while (have < size) {
        int64_t n = tls.recv(got.data() + have, size - have);
        if (n <= 0) break;
        have += size_t(n);
    }
    got.resize(have);
    return got;
}

TEST_F(storage_test, storages_come_back_wiped_up_to_their_capacity) {
    support::tls_pair pair;
    ASSERT_EQ(pair.open(), 0);
    // Records both ways: the read storage keeps what was read before its length, the write
    // storages what was sent, and the freeing leaves a close_notify in the write buffer.
    auto in = support::pattern(3000, 1);
    auto out = support::pattern(50000, 2);
    ASSERT_TRUE(pair.client.write(in.data(), in.size()));
    EXPECT_EQ(receive_exact(pair.tls, in.size()), in);
    ASSERT_EQ(pair.tls.send(out.data(), out.size()), int64_t(out.size()));
    std::vector<uint8_t> back(out.size());
    ASSERT_TRUE(pair.client.read_exact(back.data(), back.size()));
    pair.tls.close();
    for (const BUF_MEM* storage : pair.tls.storage) {
        ASSERT_NE(storage, nullptr);
        EXPECT_GT(storage->max, 0u);
        EXPECT_EQ(storage->length, 0u);
        EXPECT_TRUE(wiped(storage)) << "capacity " << storage->max;
    }
    // The record lends them to its next connection's session.
    tls_testing::tls_client next;
    std::thread peer([&] {
        if (next.connect(pair.server.port) && next.handshake()) next.write(in.data(), in.size());
    });
    int32_t accepted = pair.tls.accept(pair.server.accept(20000));
    peer.join();
    ASSERT_EQ(accepted, 0);
    EXPECT_EQ(receive_exact(pair.tls, in.size()), in);
    pair.tls.close();
}

} // namespace
