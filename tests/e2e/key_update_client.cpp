// A TLS 1.3 client for the end-to-end tests, on the system's own TLS library and not written
// for the relay: it asks for key updates, each one requesting the server's own, and reads
// nothing meanwhile; then, when asked, it reads plaintext.
// Usage: key_update_client PORT REQUESTS SECONDS [READ_BYTES]
// Prints "connected" once its handshake is done and waits for a line on standard input. Then
// puts up to REQUESTS key update requests on the wire within SECONDS, stopping early when the
// socket stays unwritable for 2 s (the server holds back), and prints "requested N done",
// "... stalled" or "... time". With READ_BYTES it then reads that much plaintext and writes it
// to standard output; it then waits 10 s for the socket at each step, the requests' too.
// Exit status 0, else 1.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int stall_ms = 2000; // unwritable this long: the server holds back, the flood ends
constexpr int step_ms = 10000; // the most any other step waits for the socket

int fail(const char* what) {
    std::fprintf(stderr, "key_update_client: %s (errno %d)\n", what, errno);
    ERR_print_errors_fp(stderr);
    return 1;
}

// Connects a non-blocking socket to 127.0.0.1:port; -1 on failure.
int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (errno == EINPROGRESS) return fd; // the handshake's first write waits for it
    ::close(fd);
    return -1;
}

// Runs a library step until it succeeds, polling the socket for what it wants, wait_ms at
// most each time. Its result when positive, 0 when the socket stayed unready, -1 on failure.
template <class Step>
int drive(SSL* ssl, int fd, int wait_ms, Step step) {
    for (;;) {
        ERR_clear_error();
        int result = step();
        if (result > 0) return result;
        int error = SSL_get_error(ssl, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return -1;
        pollfd entry{fd, short(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        int ready;
        do ready = ::poll(&entry, 1, wait_ms);
        while (ready < 0 && errno == EINTR);
        if (ready == 0) return 0;
        if (ready < 0) return -1;
    }
}

// Asks for up to `requests` key updates within `seconds`, each waiting wait_ms at most for the
// socket; prints how many and why it stopped.
int flood(SSL* ssl, int fd, long requests, long seconds, int wait_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    const char* why = "done";
    long sent = 0;
    for (; sent < requests; ++sent) {
        if (std::chrono::steady_clock::now() > end) {
            why = "time";
            break;
        }
        if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) return fail("SSL_key_update");
        int result = drive(ssl, fd, wait_ms, [&] { return SSL_do_handshake(ssl); });
        if (result < 0) return fail("sending a key update");
        if (result == 0) {
            why = "stalled";
            break;
        }
    }
    std::printf("requested %ld %s\n", sent, why);
    std::fflush(stdout);
    return 0;
}

// Reads `count` bytes of plaintext and writes them to standard output.
int read_plaintext(SSL* ssl, int fd, size_t count) {
    std::vector<uint8_t> got(count);
    for (size_t have = 0; have < count;) {
        int n = drive(ssl, fd, step_ms,
                      [&] { return SSL_read(ssl, got.data() + have, int(count - have)); });
        if (n <= 0) return fail("reading the payload");
        have += size_t(n);
    }
    std::fwrite(got.data(), 1, got.size(), stdout);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) return fail("usage: key_update_client PORT REQUESTS SECONDS [READ_BYTES]");
    int fd = connect_to(uint16_t(std::atoi(argv[1])));
    if (fd < 0) return fail("connect");
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION); // key updates are TLS 1.3's
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);  // the relay's test certificate
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (drive(ssl, fd, step_ms, [&] { return SSL_connect(ssl); }) <= 0) return fail("handshake");
    std::printf("connected\n");
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return fail("no go on standard input");
    bool reads = argc > 4;
    int status = flood(ssl, fd, std::atol(argv[2]), std::atol(argv[3]), reads ? step_ms : stall_ms);
    if (status == 0 && reads) status = read_plaintext(ssl, fd, size_t(std::atol(argv[4])));
    SSL_free(ssl);
    SSL_CTX_free(context);
    ::close(fd);
    return status;
}
