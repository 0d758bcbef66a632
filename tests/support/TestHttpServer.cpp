/*
 * Serves canned or computed HTTP answers over real loopback sockets, and can cut, reset, stall,
 * drip or flood them on request. An accept thread starts one thread per connection, which loops in
 * Serve: ReadRequest parses a request, the request is recorded and its route copied under one
 * lock, and Answer writes the response and decides whether the connection goes on. Tests steer
 * this from outside through On, the Wait methods and ReleaseStalls, which share the routes, the
 * request list and the stall counter with the connection threads. The destructor joins the threads
 * before it closes the listener.
 */
#include "tests/support/TestHttpServer.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <stdexcept>

namespace Brenvik::Test {

namespace {

bool EqualsNoCase(const std::string& a, const std::string& b)
{
    // The size test must come first: std::equal reads as many characters of `b` as `a` has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, which a plain char above 0x7F can be,
               // hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string Trim(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t");
    // Blank or empty text has no first character to cut from, so it ends here as an empty string.
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

const char* StandardReason(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
    }
}

bool HasHeaderNoCase(const std::vector<std::pair<std::string, std::string>>& headers, const std::string& name)
{
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualsNoCase(h.first, name); });
}

// Appends what the peer sends next; false once it has closed or failed.
bool ReceiveMore(int fd, std::string& buffer)
{
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // A signal that interrupts recv is no end of the connection, so the call is made again.
        // Below, 0 means the peer closed and a negative value means an error; callers treat both
        // alike.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

std::uint32_t Crc32(const std::string& data)
{
    // The table holds the CRC of each byte value, so the loop below handles a byte per step
    // instead of a bit. A function-local static is initialised once even when several connection
    // threads come here together.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // The register starts inverted and is inverted again at the end, so empty data gives
    // 0xFFFFFFFF ^ 0xFFFFFFFF = 0.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char ch : data)
        crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void AppendLittleEndian32(std::string& out, std::uint32_t value)
{
    // Lowest byte first, whatever the machine's own byte order: 0x12345678 is appended as 78 56 34
    // 12.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

} // namespace

std::string Gzip(const std::string& data)
{
    // qCompress gives a 4-byte length, then a zlib stream: a 2-byte header, raw deflate, and a
    // 4-byte Adler-32. gzip wants the same raw deflate between its own header and trailer.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10); // no name, no time, Unix
    if (data.empty()) {
        out.append("\x03\x00", 2); // qCompress makes no stream for no data: one empty final block
    } else {
        const QByteArray zlib = qCompress(QByteArray::fromRawData(data.data(), static_cast<int>(data.size())), 9);
        // Ten bytes are the length prefix, the zlib header and the Adler-32 together. Anything
        // shorter would make the subtraction below go negative and wrap to a huge size.
        if (zlib.size() < 4 + 2 + 4)
            throw std::runtime_error("Gzip: qCompress failed");
        // Skips 4 + 2 bytes in front and leaves off the last 4: a 50-byte result contributes the
        // 40 bytes of deflate data from offset 6.
        out.append(zlib.constData() + 6, static_cast<std::size_t>(zlib.size() - 6 - 4));
    }
    AppendLittleEndian32(out, Crc32(data));
    // The gzip trailer is the CRC of the uncompressed data and then its length modulo 2^32, in
    // this order; a reader checks both after inflating.
    AppendLittleEndian32(out, static_cast<std::uint32_t>(data.size()));
    return out;
}

// Answers a resuming request as a static file server would. Any Range it does not accept falls
// back to the full response, as HTTP allows, and the client then has to start again from byte 0.
// The caller's `headers` go out with each of the outcomes.
HttpResponse RangeResponse(const HttpRequest& request, const std::string& body,
                           std::vector<std::pair<std::string, std::string>> headers, bool honourRanges)
{
    HttpResponse full = HttpResponse::Ok(body, headers);
    const std::string range = request.Header("Range");
    if (!honourRanges || range.rfind("bytes=", 0) != 0)
        return full;
    const std::string ifRange = request.Header("If-Range");
    if (!ifRange.empty()) {
        // If-Range must equal the value of the caller's ETag or Last-Modified exactly. A different
        // value means the client holds part of another version, so it gets the full body instead
        // of a tail that would not fit.
        const bool matches = std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
            return (EqualsNoCase(h.first, "ETag") || EqualsNoCase(h.first, "Last-Modified")) && h.second == ifRange;
        });
        if (!matches)
            return full;
    }
    // Only the "N-" form: what a resuming client sends.
    const std::string bounds = range.substr(6);
    // The first non-digit must be the final character, the dash. "4-" passes (index 1 of 2
    // characters); "0-3" and "-5" end in a digit and "1-2-" has an earlier dash, so these get the
    // full body.
    if (bounds.empty() || bounds.back() != '-' || bounds.find_first_not_of("0123456789") != bounds.size() - 1)
        return full;
    const std::size_t first = std::strtoull(bounds.c_str(), nullptr, 10);
    headers.emplace_back("Accept-Ranges", "bytes");
    if (first >= body.size()) {
        HttpResponse r = HttpResponse::Status(416);
        r.headers = std::move(headers);
        r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(body.size()));
        return r;
    }
    // With a 10-byte body, "bytes=4-" sends 6 bytes and "Content-Range: bytes 4-9/10".
    HttpResponse r = HttpResponse::Partial(body.substr(first), first, body.size());
    headers.insert(headers.end(), r.headers.begin(), r.headers.end());
    r.headers = std::move(headers);
    return r;
}

// Returns the first header of that name. A missing header and an empty one both give an empty
// string; HasHeader tells them apart.
std::string HttpRequest::Header(const std::string& name) const
{
    for (const auto& h : headers)
        if (EqualsNoCase(h.first, name))
            return h.second;
    return {};
}

bool HttpRequest::HasHeader(const std::string& name) const
{
    return HasHeaderNoCase(headers, name);
}

HttpResponse HttpResponse::Ok(std::string body, std::vector<std::pair<std::string, std::string>> headers)
{
    HttpResponse r;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

HttpResponse HttpResponse::Redirect(int status, const std::string& location)
{
    HttpResponse r;
    r.status = status;
    r.headers = {{"Location", location}};
    return r;
}

HttpResponse HttpResponse::Status(int status, std::string body)
{
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

HttpResponse HttpResponse::Gzipped(const std::string& body)
{
    HttpResponse r;
    r.body = Gzip(body);
    r.headers = {{"Content-Encoding", "gzip"}};
    return r;
}

HttpResponse HttpResponse::Partial(std::string part, std::size_t first, std::size_t total)
{
    HttpResponse r;
    r.status = 206;
    // The last position is inclusive, hence the - 1. The header has to be built before `part` is
    // moved into the body, since it needs the size.
    r.headers = {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(first + part.size() - 1) +
                                       "/" + std::to_string(total)}};
    r.body = std::move(part);
    return r;
}

HttpResponse HttpResponse::DatedEpoch(std::string body)
{
    HttpResponse r;
    r.body = std::move(body);
    r.headers = {{"Last-Modified", "Thu, 01 Jan 1970 00:00:00 GMT"}};
    // Answer then sends 304 to a request that carries If-Modified-Since, without comparing any
    // dates.
    r.notModifiedOnAnyIfModifiedSince = true;
    return r;
}

// The state shared by the accept thread, the connection threads and the test's thread. `mutex`
// covers what tests and answers exchange, `connectionsMutex` covers sockets and threads; they are
// never held together, so there is no lock order to keep.
struct TestHttpServer::Impl {
    // One accepted connection. `fd` is -1 once closed; it is closed and shut down only under
    // connectionsMutex, so the destructor never touches a descriptor number reused elsewhere.
    struct Connection {
        int fd = -1;
        std::thread thread;
        // Set by the connection's thread as its last act, without a lock, and read by ReapFinished
        // on the accept thread, hence atomic.
        std::atomic<bool> done{false};
    };

    struct Route {
        bool isHandler = false;
        HttpResponse response;
        Handler handler;
    };

    int listenFd = -1;
    int wakePipe[2] = {-1, -1}; // written by the destructor to wake the accept thread
    quint16 port = 0;
    std::string host = "127.0.0.1";

    // Guards routes, requests, stopping and stallGeneration; requestArrived and wake wait on it.
    mutable std::mutex mutex;
    mutable std::condition_variable requestArrived;
    std::condition_variable wake; // ReleaseStalls and stop: ends stalls and piece pauses
    // Keyed by the path without its query, so "/a?x=1" and "/a?x=2" meet the same route.
    std::map<std::string, Route> routes;
    std::vector<HttpRequest> requests;
    bool stopping = false;
    // A counter and not a flag, so it needs no resetting: a stall remembers the value it saw and
    // ends once the value differs. One that saw 4 ends when ReleaseStalls makes it 5; one that
    // starts at 5 waits for 6.
    unsigned stallGeneration = 0;
    std::size_t held = 0; // connections waiting in Stall or HoldUntilReleased
    // Used with `mutex` too. It is signalled when `held` grows, not when it falls, as WaitForHeld
    // waits for a minimum.
    mutable std::condition_variable heldChanged;

    std::thread acceptThread; // owned here; joined by the destructor
    // Owned here, appended by the accept thread, joined by it (finished ones) and by the destructor.
    std::mutex connectionsMutex;
    // A list, because each thread keeps a reference to its element: appending, and splicing into
    // another list, leave the elements where they are.
    std::list<Connection> connections;
    // Kept apart from the list's size, which shrinks as finished connections are reaped.
    std::size_t accepted = 0; // guarded by connectionsMutex

    void AcceptLoop();
    void Serve(Connection& connection);
    bool ReadRequest(int fd, std::string& buffer, HttpRequest& request, bool& keepAlive);
    // false when the connection must end (stop, peer gone, or the response's own end).
    bool Answer(Connection& connection, const HttpRequest& request, const HttpResponse& response, bool keepAlive);
    bool SendAll(int fd, const char* data, std::size_t size);
    bool SendAll(int fd, const std::string& data) { return SendAll(fd, data.data(), data.size()); }
    // Waits `delay` unless the server stops first; false when stopping.
    bool Pause(std::chrono::milliseconds delay);
    // Holds the connection until ReleaseStalls or the stop.
    void Stall();
    // Stall for a response that goes on afterwards, until a ReleaseStalls later than `generation`;
    // false when the server stops instead.
    bool HoldUntilReleased(unsigned generation);
    void CloseConnection(Connection& connection, bool reset);
    void ReapFinished();
};

TestHttpServer::TestHttpServer() : TestHttpServer("127.0.0.1", 0) {}

TestHttpServer::TestHttpServer(const std::string& loopbackAddress, quint16 port) : m_impl(std::make_unique<Impl>())
{
    Impl& d = *m_impl;
    d.host = loopbackAddress;
    // Close-on-exec keeps the listener out of child processes that a test starts; an inherited
    // copy would hold the port open after this server is gone. The accepted sockets and the pipe
    // are opened the same way.
    d.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (d.listenFd < 0)
        throw std::runtime_error("TestHttpServer: socket() failed");
    // Lets a fixed port be bound again at once while connections of an earlier server on it still
    // linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(d.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, loopbackAddress.c_str(), &address.sin_addr) != 1 ||
        (ntohl(address.sin_addr.s_addr) >> 24) != 127)
        throw std::runtime_error("TestHttpServer: not a loopback address: " + loopbackAddress);
    address.sin_port = htons(port);
    if (::bind(d.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(d.listenFd, 1024) != 0)
        throw std::runtime_error("TestHttpServer: bind/listen on " + loopbackAddress + " failed");
    // With port 0 the kernel picks a free port at bind, and only asking the socket tells which
    // one.
    socklen_t length = sizeof address;
    ::getsockname(d.listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    d.port = ntohs(address.sin_port);
    if (::pipe2(d.wakePipe, O_CLOEXEC) != 0)
        throw std::runtime_error("TestHttpServer: pipe() failed");
    // Started last, because the thread uses the listener and the pipe at once. It may keep the
    // reference: the Impl lives on the heap and the destructor joins the thread before it goes.
    d.acceptThread = std::thread([&d] { d.AcceptLoop(); });
}

TestHttpServer::~TestHttpServer()
{
    Impl& d = *m_impl;
    {
        // Set under the lock so that a thread which has just found `stopping` false is already
        // waiting by the time of the notify and cannot miss it.
        std::lock_guard<std::mutex> lock(d.mutex);
        d.stopping = true;
    }
    d.wake.notify_all();
    const char byte = 0;
    while (::write(d.wakePipe[1], &byte, 1) < 0 && errno == EINTR) {}
    d.acceptThread.join();
    // No new connection can appear now. Shutting a socket down wakes its thread from recv or send
    // whatever the client does, so no join below waits on the client.
    {
        std::lock_guard<std::mutex> lock(d.connectionsMutex);
        // Only shut down, not closed: the threads still use these descriptors and close them
        // themselves in CloseConnection.
        for (auto& c : d.connections)
            if (c.fd >= 0)
                ::shutdown(c.fd, SHUT_RDWR);
    }
    // The lock must not be held here, since a thread takes connectionsMutex to close its socket
    // and the join would never return. A handler that is still running is waited for.
    for (auto& c : d.connections)
        if (c.thread.joinable())
            c.thread.join();
    ::close(d.listenFd);
    ::close(d.wakePipe[0]);
    ::close(d.wakePipe[1]);
}

quint16 TestHttpServer::Port() const
{
    return m_impl->port;
}

QString TestHttpServer::Url(const std::string& pathAndQuery) const
{
    // The path is appended after both arg() calls, so that an escape in it such as "%20" is not
    // taken for a place marker.
    return QStringLiteral("http://%1:%2").arg(QString::fromStdString(m_impl->host)).arg(m_impl->port) +
           QString::fromStdString(pathAndQuery);
}

// Replaces whatever the path had before. Requests that come later see the change; an answer in
// progress works on its own copy of the route.
void TestHttpServer::On(const std::string& path, HttpResponse response)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    Impl::Route& route = m_impl->routes[path];
    route.isHandler = false;
    route.response = std::move(response);
    route.handler = nullptr;
}

// The handler is called on the thread of the connection that asked, so two connections can be
// inside it at the same time, and state it shares with the test needs its own locking.
void TestHttpServer::On(const std::string& path, Handler handler)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    Impl::Route& route = m_impl->routes[path];
    route.isHandler = true;
    route.response = HttpResponse{};
    route.handler = std::move(handler);
}

std::vector<HttpRequest> TestHttpServer::Requests() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->requests;
}

std::vector<HttpRequest> TestHttpServer::Requests(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    std::vector<HttpRequest> matching;
    for (const auto& r : m_impl->requests)
        if (r.path == path)
            matching.push_back(r);
    return matching;
}

std::size_t TestHttpServer::RequestCount() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->requests.size();
}

// Counts from the server's start, not from this call: with three requests already recorded,
// waiting for three returns at once. A request counts once it has been read completely, which is
// before it is answered.
bool TestHttpServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    return m_impl->requestArrived.wait_for(lock, timeout, [&] { return m_impl->requests.size() >= count; });
}

// Counts the connections being held at this moment. A plain stall is ended only by a release that
// comes after it began, so a test waits here before it calls ReleaseStalls.
bool TestHttpServer::WaitForHeld(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    return m_impl->heldChanged.wait_for(lock, timeout, [&] { return m_impl->held >= count; });
}

void TestHttpServer::ReleaseStalls()
{
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        ++m_impl->stallGeneration;
    }
    m_impl->wake.notify_all();
}

std::size_t TestHttpServer::ConnectionCount() const
{
    std::lock_guard<std::mutex> lock(m_impl->connectionsMutex);
    return m_impl->accepted;
}

void TestHttpServer::Impl::AcceptLoop()
{
    for (;;) {
        // Waits for a client or for the destructor's byte, without a timeout. The byte is never
        // read, so the pipe stays readable and the wake-up cannot be lost.
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue; // EINTR, ECONNABORTED, EMFILE: the listener stays usable
        // Turns off Nagle's delay, so that small pieces leave as they are sent instead of being
        // gathered into larger segments.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Has to come before the lock below, because it takes the same non-recursive mutex itself.
        ReapFinished();
        std::lock_guard<std::mutex> lock(connectionsMutex);
        ++accepted;
        connections.emplace_back();
        Connection& c = connections.back();
        // The descriptor must be in place before the thread starts, as Serve reads it without the
        // lock.
        c.fd = fd;
        c.thread = std::thread([this, &c] {
            Serve(c);
            c.done = true;
        });
    }
}

void TestHttpServer::Impl::ReapFinished()
{
    // Finished entries are moved out under the lock and joined after it, so a join does not hold
    // up the other connections. Their threads have left Serve, so the joins are short.
    std::list<Connection> finished;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        for (auto it = connections.begin(); it != connections.end();) {
            auto next = std::next(it);
            if (it->done)
                finished.splice(finished.end(), connections, it);
            it = next;
        }
    }
    for (auto& c : finished)
        c.thread.join();
}

void TestHttpServer::Impl::CloseConnection(Connection& connection, bool reset)
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    // Already closed. Closing the same number again could hit a descriptor opened since.
    if (connection.fd < 0)
        return;
    if (reset) {
        linger hard{1, 0}; // close then sends RST instead of FIN
        ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
        // Unread input at close makes the kernel send RST; a clean close must not.
        ::shutdown(connection.fd, SHUT_WR);
        char sink[4096];
        // Takes only what has already arrived; MSG_DONTWAIT keeps a silent client from blocking
        // this while the lock is held.
        while (::recv(connection.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
    }
    ::close(connection.fd);
    connection.fd = -1;
}

// Handles the requests of one connection in turn until the client leaves, a request cannot be
// read, or Answer ends it. `buffer` outlives each round, because one recv may already bring the
// start of the next request.
void TestHttpServer::Impl::Serve(Connection& connection)
{
    const int fd = connection.fd; // only this thread closes it, through CloseConnection
    std::string buffer;
    for (;;) {
        HttpRequest request;
        bool keepAlive = true;
        if (!ReadRequest(fd, buffer, request, keepAlive))
            break;

        Route route;
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Recorded before it is answered, so a test can see a request whose response stalls.
            // The route is copied in the same step, which lets On replace it while this answer is
            // still being written.
            requests.push_back(request);
            auto it = routes.find(request.path);
            if (it != routes.end()) {
                route = it->second;
                found = true;
            }
        }
        requestArrived.notify_all();

        // A handler runs without the lock so that it may call the server's own methods, such as On
        // or ReleaseStalls, without blocking itself.
        HttpResponse response;
        if (!found)
            response = HttpResponse::Status(404, "not found\n");
        else if (route.isHandler)
            response = route.handler(request); // on this thread, no lock held
        else
            response = std::move(route.response);

        if (!Answer(connection, request, response, keepAlive))
            return; // Answer closed or reset the connection itself
    }
    CloseConnection(connection, false);
}

// Takes one request off the front of `buffer`, receiving more when needed, and leaves the bytes
// after it for the next call. False when the peer goes away midway, the head grows past the limit,
// or the request line has fewer than two spaces.
bool TestHttpServer::Impl::ReadRequest(int fd, std::string& buffer, HttpRequest& request, bool& keepAlive)
{
    constexpr std::size_t kMaxHead = 1 << 20;
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHead || !ReceiveMore(fd, buffer))
            return false;
    }
    const std::string head = buffer.substr(0, headEnd);
    buffer.erase(0, headEnd + 4);

    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
    // "/a?b=1" and the path "/a". A line with one space finds it twice and is refused.
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = requestLine.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1)
        return false;
    request.method = requestLine.substr(0, sp1);
    request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = requestLine.substr(sp2 + 1);
    request.path = request.target.substr(0, request.target.find('?'));

    // The head was cut before its blank line, so its last header has no line end: the search then
    // gives npos, the rest is taken, and the loop stops after it.
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        request.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    }

    const std::string connectionHeader = request.Header("Connection");
    // HTTP/1.1 keeps the connection unless told "close"; other versions close it unless told
    // "keep-alive".
    keepAlive =
        version == "HTTP/1.1" ? !EqualsNoCase(connectionHeader, "close") : EqualsNoCase(connectionHeader, "keep-alive");

    const std::string length = request.Header("Content-Length");
    // Content-Length alone frames the body. Without it the body is empty and whatever follows
    // counts as the next request.
    const std::size_t bodySize = length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10);
    while (buffer.size() < bodySize) {
        if (!ReceiveMore(fd, buffer))
            return false;
    }
    request.body = buffer.substr(0, bodySize);
    buffer.erase(0, bodySize);
    return true;
}

bool TestHttpServer::Impl::SendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; the SIGPIPE it would
        // otherwise raise ends the process by default. send may also take only part of the data,
        // hence the loop.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool TestHttpServer::Impl::Pause(std::chrono::milliseconds delay)
{
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for returns the predicate's value, so running out of time means "go on". ReleaseStalls
    // notifies the same condition, but the predicate ignores it and the pause runs its full
    // length.
    return !wake.wait_for(lock, delay, [this] { return stopping; });
}

void TestHttpServer::Impl::Stall()
{
    std::unique_lock<std::mutex> lock(mutex);
    // Read on entry, so releases made earlier do not count.
    const unsigned generation = stallGeneration;
    ++held;
    heldChanged.notify_all();
    wake.wait(lock, [&] { return stopping || stallGeneration != generation; });
    --held;
}

bool TestHttpServer::Impl::HoldUntilReleased(unsigned generation)
{
    std::unique_lock<std::mutex> lock(mutex);
    ++held;
    heldChanged.notify_all();
    wake.wait(lock, [&] { return stopping || stallGeneration != generation; });
    --held;
    return !stopping;
}

// Sends the status line, headers and body, then ends as `end` says. Returns true only when the
// connection can take another request; on every false path it has been closed here, so Serve must
// not touch it again.
bool TestHttpServer::Impl::Answer(Connection& connection, const HttpRequest& request, const HttpResponse& given,
                                  bool keepAlive)
{
    const int fd = connection.fd;
    using End = HttpResponse::End;
    // Stands in for the given response when the client asks conditionally. It takes over the
    // headers and closeAfter but neither the body nor the chosen ending.
    HttpResponse notModified;
    if (given.notModifiedOnAnyIfModifiedSince && request.HasHeader("If-Modified-Since")) {
        notModified.status = 304;
        notModified.headers = given.headers;
        notModified.contentLength = false;
        notModified.closeAfter = given.closeAfter;
    }
    const HttpResponse& response = notModified.status == 304 ? notModified : given;
    // The request has been read and recorded, but the client gets no byte: it waits until
    // ReleaseStalls or the stop and then sees the connection close.
    if (response.end == End::NoResponse) {
        Stall();
        CloseConnection(connection, false);
        return false;
    }

    // HEAD gets the headers a GET would, including the length of the body, but the body is left
    // out.
    const bool head = request.method == "HEAD";
    const bool resumes = response.end == End::Stall && response.resumeOnRelease;
    // A cut response stops at endAfterBytes for good. A resuming stall only pauses there and still
    // delivers the whole body.
    const bool cut =
        response.end == End::Close || response.end == End::Reset || (response.end == End::Stall && !resumes);
    bool held = false; // a resuming stall has been held and released
    // A release counts from the start of the answer, so that it cannot slip in before the hold.
    const unsigned generation = [this] {
        std::lock_guard<std::mutex> lock(mutex);
        return stallGeneration;
    }();
    // A 304 has no body, whatever its headers say.
    const bool delimitedByClose = !response.chunked && !response.contentLength && response.status != 304 &&
                                  !HasHeaderNoCase(response.headers, "Content-Length");
    // Zero counts as one, so the body is sent once.
    const std::size_t repeat = std::max<std::size_t>(response.bodyRepeat, 1);

    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      (response.reason.empty() ? StandardReason(response.status) : response.reason) + "\r\n";
    // These go out exactly as given, and the ones added below stand back for them. A test can thus
    // announce a length that differs from the body.
    for (const auto& h : response.headers)
        out += h.first + ": " + h.second + "\r\n";
    for (std::size_t i = 0; i < response.floodHeaderLines; ++i)
        out += "X-Flood-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    if (response.chunked) {
        if (!HasHeaderNoCase(response.headers, "Transfer-Encoding"))
            out += "Transfer-Encoding: chunked\r\n";
    } else if (response.contentLength && !HasHeaderNoCase(response.headers, "Content-Length")) {
        // The full length is announced even for a cut response: a 100-byte body ended after 40
        // says 100, which is how the client notices the loss. With bodyRepeat 3 it says 300.
        out += "Content-Length: " + std::to_string(response.body.size() * repeat) + "\r\n";
    }
    const bool closeAfter = response.closeAfter || delimitedByClose || !keepAlive;
    if (closeAfter && !HasHeaderNoCase(response.headers, "Connection"))
        out += "Connection: close\r\n";
    out += "\r\n";
    if (!SendAll(fd, out)) {
        CloseConnection(connection, false);
        return false;
    }

    if (!head && repeat > 1) {
        // Sends the same bytes over and over, so a very large download needs memory for one copy
        // only.
        for (std::size_t i = 0; i < repeat; ++i) {
            if (!SendAll(fd, response.body)) {
                CloseConnection(connection, false);
                return false;
            }
        }
    } else if (!head) {
        const std::size_t total = cut ? std::min(response.endAfterBytes, response.body.size()) : response.body.size();
        // Without a piece size the body goes as one piece. The step is at least 1, so the loop
        // always advances.
        const std::size_t piece =
            response.pieceSize > 0 ? response.pieceSize : std::max<std::size_t>(response.body.size(), 1);
        std::size_t sent = 0;
        bool first = true;
        // Pieces follow the full body's layout; a cut may fall inside one, so a chunk can be
        // announced whole and arrive short.
        for (std::size_t offset = 0; offset < response.body.size() && sent < total; offset += piece) {
            // The delay lies between pieces, not before the first. A stop during it ends the
            // answer early.
            if (!first && response.pieceDelay.count() > 0 && !Pause(response.pieceDelay)) {
                CloseConnection(connection, false);
                return false;
            }
            first = false;
            const std::size_t size = std::min(piece, response.body.size() - offset);
            // With a 10-byte body, pieces of 4 and a cut after 6, the second round has size 4 but
            // sends 2. A chunked response then announces "4", delivers two bytes and leaves out
            // the chunk's closing line break.
            const std::size_t send = std::min(size, total - sent);
            if (response.chunked) {
                char sizeLine[32];
                std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", size);
                if (!SendAll(fd, sizeLine, std::strlen(sizeLine))) {
                    CloseConnection(connection, false);
                    return false;
                }
            }
            // This piece reaches the hold point. With pieces of 4 and endAfterBytes 6, the first
            // ends at 4 and passes; the second sends 2 bytes, holds, then sends its other 2. As no
            // earlier piece got this far, `sent` is not past endAfterBytes and the subtraction
            // cannot wrap.
            if (resumes && !held && sent + send >= response.endAfterBytes) {
                const std::size_t before = response.endAfterBytes - sent;
                if (!SendAll(fd, response.body.data() + offset, before) || !HoldUntilReleased(generation)) {
                    CloseConnection(connection, false);
                    return false;
                }
                held = true;
                if (!SendAll(fd, response.body.data() + offset + before, send - before) ||
                    (response.chunked && !SendAll(fd, "\r\n", 2))) {
                    CloseConnection(connection, false);
                    return false;
                }
                sent += send;
                continue;
            }
            if (!SendAll(fd, response.body.data() + offset, send) ||
                (response.chunked && send == size && !SendAll(fd, "\r\n", 2))) {
                CloseConnection(connection, false);
                return false;
            }
            sent += send;
        }
        // The zero-length chunk marks a complete body, so a cut response must not send it: its
        // absence tells the client that data is missing.
        if (!cut && response.chunked && !SendAll(fd, "0\r\n\r\n", 5)) {
            CloseConnection(connection, false);
            return false;
        }
    }

    switch (response.end) {
    case End::Complete: break;
    case End::Close: CloseConnection(connection, false); return false;
    case End::Reset: CloseConnection(connection, true); return false;
    case End::Stall:
        if (resumes) {
            // The hold point was not met in the body, as with HEAD, an empty body or an
            // endAfterBytes beyond its end. The hold then comes here, after everything has been
            // sent.
            if (!held && !HoldUntilReleased(generation)) {
                CloseConnection(connection, false);
                return false;
            }
            // A released response counts as complete, so the connection may stay open for the next
            // request.
            break;
        }
        Stall();
        CloseConnection(connection, false);
        return false;
    case End::NoResponse: break;
    }
    // For a response with neither a length nor chunks, this close is what marks the end of the
    // body.
    if (closeAfter) {
        CloseConnection(connection, false);
        return false;
    }
    return true;
}

} // namespace Brenvik::Test
