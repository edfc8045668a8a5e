// Inside the transport: the use count that keeps a session alive while an operation works in
// it, the check that a close has not taken the session out, and small shared helpers.
#pragma once
#include "transport/tls.h"
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace transport_internal {

// Takes a reference on the session; false when it is being freed (the count never rises
// from 0, so a session that reached 0 is never used again).
bool ref_take(G_TLS& tls);
// Gives a reference back; the caller that brings the count to 0 frees the session.
void ref_give(G_TLS& tls, SSL* session);
// Shuts the session down into its own write buffer and frees it with its buffers: the
// close_notify is never sent. Then takes the record's storages back (return_storages).
void session_free(G_TLS& tls, SSL* session);

// Lends the record's storages, emptied, to a new session: to its read buffer, to its write
// buffer, and the send's second one as its app data; sets lent. False when a storage cannot
// be had (nothing is lent then).
bool lend_storages(G_TLS& tls, SSL* session, BIO* r_bio, BIO* w_bio);
// True when no session holds the storages, so that they may be lent; otherwise reports the
// refusal on the console.
bool storages_back(G_TLS& tls);
// Wipes every byte the storages may hold, up to each one's capacity, and clears lent; a
// storage over storage_kept_most is freed (cleansed whole) and left null. Only after the
// session that held them is freed.
void return_storages(G_TLS& tls);

// A full record and its overhead (17,408 bytes, the least read capacity) with 2 KiB to spare.
inline constexpr uint64_t storage_kept_floor = 17408 + 2048;
// The most capacity a storage keeps for the slot's next session at this packet length L:
// 4 * max(L, 19,456). Ordinary traffic stays below half of it at every packet length. The
// read storage is raised to max(room, 17,408), room < L, and grows by a third over what it
// is asked for; a write storage holds one piece of at most L bytes of plaintext with its
// records' overhead, the carried bytes (at most 1,024) and 384 bytes of room, plus a third,
// or the server's handshake flight; what a receive writes itself is sent before each refill,
// so it adds at most about what one refill brought, less than the read storage's capacity.
size_t storage_kept_most(uint64_t packet_length);

// True while the record still holds a session (no close has taken it out).
inline bool session_here(const G_TLS& tls) {
    return tls.ssl.load(std::memory_order_acquire) != nullptr;
}

// The error fields are written by both of the slot's threads; relaxed atomic stores keep
// them plain fields for their readers.
inline void note_ssl_error(G_TLS& tls, int32_t value) {
    std::atomic_ref<int32_t>(tls.ssl_error).store(value, std::memory_order_relaxed);
}
inline void note_wsa_error(G_TLS& tls, int32_t value) {
    std::atomic_ref<int32_t>(tls.wsa_error).store(value, std::memory_order_relaxed);
}
// A receive's outcome: in ssl_error, and in the field that only receives write.
inline void note_receive_error(G_TLS& tls, int32_t value) {
    note_ssl_error(tls, value);
    tls.recv_ssl_error = value;
}
inline int32_t read_ssl_error(G_TLS& tls) {
    return std::atomic_ref<int32_t>(tls.ssl_error).load(std::memory_order_relaxed);
}

// A count for a socket or library call that takes an int.
inline int clamp_int(uint64_t count) {
    return count > INT_MAX ? INT_MAX : int(count);
}

// The failure of a receive or send on a connection that began with TLS and whose session a
// close has taken out: -1, ssl_error -1, and WSAECONNABORTED as the thread's socket error.
int64_t refuse_ended(G_TLS& tls);

// Hands every byte to the socket; the socket's send takes all or fails, but a short count
// is carried on all the same. Positive when all went, else the failed send's result.
int send_all(G_TLS& tls, const uint8_t* data, uint64_t length);

} // namespace transport_internal
