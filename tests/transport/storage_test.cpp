// The buffer storages that a record lends to each of its sessions: a new session is refused
// until the freed one has given them back, they come back with nothing of it left, a storage
// that grows leaves no copy behind, and one grown past ordinary traffic is not kept. The
// library's allocator is replaced before anything else runs, so that a test can look at each
// block of a storage as it is released.
#include "support.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// The allocator in front of the library's: each block carries its size ahead of it, and a
// reallocation always moves, as a growing storage may. On the thread that watches a record,
// every released block that is the data of one of its storages is counted, wiped or not.
struct block_head {
    size_t size;
    size_t pad; // keeps the block aligned as malloc's
};
thread_local const G_TLS* watched = nullptr;
thread_local int released_wiped = 0, released_unwiped = 0;

bool all_zero(const void* block, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(block);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0) return false;
    return true;
}
void count_release(void* block, size_t size) {
    if (watched == nullptr) return;
    for (const BUF_MEM* storage : watched->storage) {
        if (storage == nullptr || storage->data != block) continue;
        ++(all_zero(block, size) ? released_wiped : released_unwiped);
    }
}
void* allocate(size_t size, const char*, int) {
    auto* head = static_cast<block_head*>(std::malloc(sizeof(block_head) + size));
    if (head == nullptr) return nullptr;
    head->size = size;
    return head + 1;
}
void release(void* block, const char*, int) {
    if (block == nullptr) return;
    block_head* head = static_cast<block_head*>(block) - 1;
    count_release(block, head->size);
    std::free(head);
}
void* reallocate(void* block, size_t size, const char* file, int line) {
    if (block == nullptr) return allocate(size, file, line);
    void* moved = allocate(size, file, line);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, std::min(size, (static_cast<block_head*>(block) - 1)->size));
    release(block, file, line);
    return moved;
}
// Set before every other static initialiser runs, as the library must not have allocated yet.
int allocator_installed = 0;
__attribute__((constructor(101))) void install_allocator() {
    allocator_installed = CRYPTO_set_mem_functions(allocate, reallocate, release);
}

// Counts the storage blocks of the record that this thread releases while it lives.
struct release_watch {
    explicit release_watch(const G_TLS& tls) {
        watched = &tls;
        released_wiped = released_unwiped = 0;
    }
    ~release_watch() { watched = nullptr; }
};

struct storage_test : ::testing::Test {
    void SetUp() override {
        ASSERT_EQ(allocator_installed, 1);
        ASSERT_TRUE(support::load_context(support::certs().ecdsa));
    }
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

// Serves the record's next connection: a client that connects, shakes hands and sends `in`,
// which the record must receive whole on its new session.
void serve_next(support::tls_pair& pair, tls_testing::tls_client& next,
                const std::vector<uint8_t>& in) {
    std::thread peer([&] {
        if (next.connect(pair.server.port) && next.handshake()) next.write(in.data(), in.size());
    });
    int32_t accepted = pair.tls.accept(pair.server.accept(20000));
    peer.join();
    ASSERT_EQ(accepted, 0);
    EXPECT_EQ(receive_exact(pair.tls, in.size()), in);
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
    serve_next(pair, next, in);
    if (HasFatalFailure()) return;
    pair.tls.close();
}

// Two steps on an open pair: the first leaves records in a storage, the second makes that
// storage grow. Each gives false when a step of its own failed.
struct growth_case {
    const char* name;
    bool (*fill)(support::tls_pair& pair);
    bool (*grow)(support::tls_pair& pair);
};

TEST_F(storage_test, a_storage_that_grows_wipes_the_block_it_leaves) {
    const growth_case cases[] = {
        {"the read storage, raised for a larger receive",
         [](support::tls_pair& pair) {
             auto in = support::pattern(3000, 3);
             std::vector<uint8_t> got(4096); // raises the storage to its least, 17,408 bytes
             return pair.client.write(in.data(), in.size()) &&
                    pair.tls.recv(got.data(), got.size()) == 3000 &&
                    pair.client.write(in.data(), in.size());
         },
         [](support::tls_pair& pair) {
             std::vector<uint8_t> got(100000);
             return pair.tls.recv(got.data(), got.size()) == 3000;
         }},
        {"the write storage, given room after a record",
         [](support::tls_pair& pair) {
             char got;
             // The flush hands the write buffer the spare storage, still empty.
             return pair.tls.send("a", 1) == 1 && pair.client.read_exact(&got, 1);
         },
         [](support::tls_pair& pair) {
             char got; // a 23-byte record in a storage just large enough, then 384 bytes of room
             return pair.tls.send("b", 1) == 1 && pair.client.read_exact(&got, 1) && got == 'b';
         }},
    };
    for (const growth_case& c : cases) {
        SCOPED_TRACE(c.name);
        support::tls_pair pair;
        ASSERT_EQ(pair.open(), 0);
        pair.set_receive_timeout(5000);
        ASSERT_TRUE(c.fill(pair));
        {
            release_watch watch(pair.tls);
            ASSERT_TRUE(c.grow(pair));
            EXPECT_GT(released_wiped + released_unwiped, 0); // the storage did grow
            EXPECT_EQ(released_unwiped, 0);
        }
        pair.tls.close();
    }
}

TEST_F(storage_test, storage_grown_past_ordinary_traffic_is_freed_wiped_and_made_anew) {
    support::tls_pair pair; // packet length 4096: the relay never sends more at once
    ASSERT_EQ(pair.open(), 0);
    // One send of 200,000 bytes: its first piece of 196,608 takes one write storage to about
    // 256 KiB; the other write storage and the read storage stay small.
    auto out = support::pattern(200000, 4);
    std::vector<uint8_t> back(out.size());
    std::thread reader([&] { pair.client.read_exact(back.data(), back.size()); });
    EXPECT_EQ(pair.tls.send(out.data(), out.size()), int64_t(out.size()));
    reader.join();
    EXPECT_EQ(back, out);
    BUF_MEM* kept[3];
    int grown = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(pair.tls.storage[i], nullptr);
        bool large = pair.tls.storage[i]->max > 200000;
        EXPECT_TRUE(large || pair.tls.storage[i]->max < 30000) << pair.tls.storage[i]->max;
        kept[i] = large ? nullptr : pair.tls.storage[i];
        grown += large;
    }
    ASSERT_EQ(grown, 1);
    {
        release_watch watch(pair.tls);
        pair.tls.close();
        EXPECT_GT(released_wiped, 0); // the large one's block, freed
        EXPECT_EQ(released_unwiped, 0);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pair.tls.storage[i], kept[i]);
        if (kept[i] == nullptr) continue;
        EXPECT_EQ(kept[i]->length, 0u);
        EXPECT_TRUE(wiped(kept[i])) << "capacity " << kept[i]->max;
    }
    // The next connection's session gets a new storage in the freed one's place.
    auto in = support::pattern(3000, 5);
    tls_testing::tls_client next;
    serve_next(pair, next, in);
    if (HasFatalFailure()) return;
    ASSERT_EQ(pair.tls.send(in.data(), in.size()), int64_t(in.size()));
    std::vector<uint8_t> echoed(in.size());
    ASSERT_TRUE(next.read_exact(echoed.data(), echoed.size()));
    EXPECT_EQ(echoed, in);
    for (const BUF_MEM* storage : pair.tls.storage) {
        ASSERT_NE(storage, nullptr);
        EXPECT_LT(storage->max, 30000u);
    }
    pair.tls.close();
}

} // namespace
