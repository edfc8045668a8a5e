// The transport record: construction, the close that both of a slot's threads may call,
// the plain receive under the retry rule, the plain send, the session's use count, and the
// lending of the record's buffer storages to each session and their return when it is freed.
#include "transport/session.h"
#include <algorithm>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

using namespace transport_internal;

G_TLS::G_TLS()
    : ssl(nullptr), refs(0), lock{}, rbio(nullptr), wbio(nullptr), so_last(INVALID_SOCKET),
      so(INVALID_SOCKET), abort(0), secured(0), closing(0), wsa_error(0), ssl_error(0),
      recv_ssl_error(0), p_recv(nullptr), p_recv_size(0), send_lock{}, storage{}, lent(0) {
    lock.create(true); // a failure leaves the lock invalid: its waits return at once
    send_lock.create(true);
}

G_TLS::~G_TLS() {
    lock.close();
    send_lock.close();
    abort.store(1);
    close();
    for (BUF_MEM* lent : storage) BUF_MEM_free(lent); // no session is left to use them
}

void G_TLS::close() {
    closing.store(1); // before anything is taken: a failure the close causes is seen as its own
    SSL* session = ssl.exchange(nullptr, std::memory_order_acq_rel);
    rbio.store(nullptr, std::memory_order_relaxed);
    wbio.store(nullptr, std::memory_order_relaxed);
    if (session != nullptr) ref_give(*this, session); // the open session's own reference
    if (so.load() == INVALID_SOCKET) return;
    SOCKET socket = so.exchange(INVALID_SOCKET);
    if (socket == INVALID_SOCKET) return; // the other thread closed it meanwhile
    // The abortive close acts on the socket this call took, never on one it does not own.
    if (abort.exchange(0) != 0) {
        int on = 1;
        win::setsockopt(socket, IPPROTO_TCP, TCP_ABORTIVE_CLOSE, reinterpret_cast<char*>(&on),
                        sizeof on);
    }
    win::shutdown(socket, SD_BOTH); // wakes a call blocked on it in the other thread
    win::closesocket(socket);
}

int64_t G_TLS::recv_plain(void* buffer, int32_t size, int32_t flags) {
    for (;;) {
        int result = win::recv(so.load(), static_cast<char*>(buffer), size, flags);
        if (result > 0) return result;
        int error = WSAGetLastError();
        note_wsa_error(*this, error);
        if (error != WSAEINTR) return result;
        WSASetLastError(0); // interrupted: repeat on the socket the record holds now
    }
}

namespace transport_internal {

size_t storage_kept_most(uint64_t packet_length) {
    return size_t(4 * std::max<uint64_t>(packet_length, storage_kept_floor));
}

bool ref_take(G_TLS& tls) {
    int32_t count = tls.refs.load(std::memory_order_acquire);
    while (count > 0) {
        if (tls.refs.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel))
            return true;
    }
    return false;
}

void ref_give(G_TLS& tls, SSL* session) {
    if (tls.refs.fetch_sub(1, std::memory_order_acq_rel) == 1) session_free(tls, session);
}

void session_free(G_TLS& tls, SSL* session) {
    SSL_shutdown(session); // its close_notify goes into the lent write storage, never sent
    SSL_free(session);     // frees both memory buffers, which leave the storages to the record
    ERR_clear_error();
    return_storages(tls);
}

bool lend_storages(G_TLS& tls, SSL* session, BIO* r_bio, BIO* w_bio) {
    for (BUF_MEM*& storage : tls.storage) {
        if (storage == nullptr) storage = BUF_MEM_new();
        if (storage == nullptr) return false;
        storage->length = 0; // no byte of an earlier connection reaches this one
    }
    // The buffers take them without owning them (their own first storages are freed), so
    // that freeing the session leaves them here.
    BIO_set_mem_buf(r_bio, tls.storage[0], BIO_NOCLOSE);
    BIO_set_mem_buf(w_bio, tls.storage[1], BIO_NOCLOSE);
    if (SSL_set_app_data(session, tls.storage[2]) != 1) return false;
    tls.lent.store(1, std::memory_order_relaxed); // published with the session itself
    return true;
}

bool storages_back(G_TLS& tls) {
    if (tls.lent.load(std::memory_order_acquire) == 0) return true;
    con_report_wprintf(L"tls.create::storages_lent  refs %i  so %i %i\n", int(tls.refs.load()),
                       int(tls.so_last), int(tls.so.load()));
    return false;
}

void return_storages(G_TLS& tls) {
    // Kept for the next session, a storage is wiped here up to its capacity, the most it can
    // have held: the library moves unread bytes to the start, and every growth, the memory
    // buffers' own and the receive's and send's, cleanses the block it leaves. One that a
    // client made larger than ordinary traffic needs is freed instead, which cleanses it
    // whole, and the next session gets a new one: no slot keeps what one client grew.
    const size_t kept_most = storage_kept_most(tls.p_recv_size);
    for (BUF_MEM*& storage : tls.storage) {
        if (storage == nullptr) continue;
        if (storage->max > kept_most) {
            BUF_MEM_free(storage);
            storage = nullptr; // lend_storages makes it anew
            continue;
        }
        if (storage->data != nullptr) OPENSSL_cleanse(storage->data, storage->max);
        storage->length = 0;
    }
    tls.lent.store(0, std::memory_order_release); // after the session and its last write
}

int64_t refuse_ended(G_TLS& tls) {
    note_ssl_error(tls, -1);
    WSASetLastError(WSAECONNABORTED); // the connection was ended in this process
    return -1;
}

int send_all(G_TLS& tls, const uint8_t* data, uint64_t length) {
    while (length > 0) {
        int result =
            win::send(tls.so.load(), reinterpret_cast<const char*>(data), clamp_int(length), 0);
        if (result <= 0) return result;
        data += result;
        length -= uint64_t(result);
    }
    return 1;
}

} // namespace transport_internal
