#pragma once

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Brenvik::Test {

// One request as the server received it.
struct HttpRequest {
    std::string method;
    std::string target;                                       // the request target as sent, e.g. "/a/b.txt?x=1"
    std::string path;                                         // target without the query
    std::vector<std::pair<std::string, std::string>> headers; // in order received
    std::string body;

    // First header of that name, compared without regard to case; empty when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

// What the server sends for one request.
struct HttpResponse {
    enum class End {
        Complete,   // the whole body, then keep the connection for the next request
        Close,      // send `endAfterBytes` body bytes, then close the connection cleanly (FIN)
        Reset,      // send `endAfterBytes` body bytes, then reset the connection (RST)
        Stall,      // send `endAfterBytes` body bytes, then hold the connection open and silent
        NoResponse, // read the request and never answer (until the server stops or ReleaseStalls)
    };

    int status = 200;
    std::string reason; // empty: the standard phrase for `status`
    // Sent as given and in this order; duplicates allowed. Content-Length is added unless one is
    // given here, `chunked` is set or `contentLength` is false.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool contentLength = true;               // false: no Content-Length, body delimited by closing the connection
    bool chunked = false;                    // Transfer-Encoding: chunked, chunks of `pieceSize` (whole body if 0)
    std::size_t pieceSize = 0;               // > 0: send the body in pieces of this size...
    std::chrono::milliseconds pieceDelay{0}; // ...with this pause before each piece after the first
    End end = End::Complete;
    std::size_t endAfterBytes = 0; // body bytes sent before Close / Reset / Stall
    bool closeAfter = false;       // close the connection after a Complete response
    // With End::Stall: once ReleaseStalls is called, send the rest of the body and end as Complete.
    bool resumeOnRelease = false;
    // > 1: the body is sent this many times over, as one body of that total length, so that a
    // large download costs the server no memory. Only with End::Complete, unchunked, in one piece.
    std::size_t bodyRepeat = 1;
    // Extra header lines "X-Flood-<i>: <i>" after `headers`, for a response with a huge header block.
    std::size_t floodHeaderLines = 0;
    // Answer 304 without a body to any request that carries If-Modified-Since, whatever its date.
    bool notModifiedOnAnyIfModifiedSince = false;

    static HttpResponse Ok(std::string body, std::vector<std::pair<std::string, std::string>> headers = {});
    static HttpResponse Redirect(int status, const std::string& location);
    static HttpResponse Status(int status, std::string body = {});
    // `body` gzipped, with Content-Encoding: gzip and the compressed length as Content-Length.
    static HttpResponse Gzipped(const std::string& body);
    // 206 with `part` as bytes [first, first + part.size()) of a file of `total` bytes.
    static HttpResponse Partial(std::string part, std::size_t first, std::size_t total);
    // A file dated 1970-01-01 00:00:00 GMT on a server that answers 304 to any If-Modified-Since,
    // as some servers do for that date (which their conditional check cannot tell from "no date").
    static HttpResponse DatedEpoch(std::string body);
};

// The answer of a server that serves `body` with byte ranges, for a handler to return or adjust.
// `headers` go with every answer; an "ETag" or "Last-Modified" among them is the file's validator.
// "Range: bytes=N-" gets 206 from N, or 416 when N is at or past the end; an "If-Range" that
// matches neither validator gets the whole file (200). `honourRanges` false: always the whole file.
HttpResponse RangeResponse(const HttpRequest& request, const std::string& body,
                           std::vector<std::pair<std::string, std::string>> headers, bool honourRanges = true);

// The gzip (RFC 1952) form of `data`, made with Qt's deflate, so that no other library is needed.
std::string Gzip(const std::string& data);

// A scriptable HTTP/1.1 server on 127.0.0.1 and a free port, serving from threads of its own (one
// per connection) so that it answers while the code under test blocks or runs its own event loop.
// Routes and the request record are guarded by one mutex; any thread may call any member.
// Unknown paths get 404. The destructor stops every connection, stalled ones included.
class TestHttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    TestHttpServer();
    // On another address of 127.0.0.0/8 (another host to a client), and on `port` when not 0,
    // so that a second server can differ from a first in its host alone.
    TestHttpServer(const std::string& loopbackAddress, quint16 port);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    quint16 Port() const;
    // "http://<address>:<port>" followed by `pathAndQuery` (which starts with "/").
    QString Url(const std::string& pathAndQuery) const;

    // Routes match the request path exactly (without the query); a later route replaces an earlier.
    void On(const std::string& path, HttpResponse response);
    void On(const std::string& path, Handler handler);

    std::vector<HttpRequest> Requests() const;
    std::vector<HttpRequest> Requests(const std::string& path) const;
    std::size_t RequestCount() const;
    // Waits until at least `count` requests have arrived; false after `timeout`.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // Waits until at least `count` connections are held by a Stall or NoResponse (the bytes before
    // the stall all sent); false after `timeout`. Proves a hold began instead of an early end.
    bool WaitForHeld(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // Lets every Stall and NoResponse connection close (cleanly); later ones stall again.
    void ReleaseStalls();

    // Connections accepted so far.
    std::size_t ConnectionCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace Brenvik::Test
