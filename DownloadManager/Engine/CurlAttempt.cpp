#include "DownloadManager/Engine/CurlAttempt.h"

#include "DownloadManager/Engine/AttemptConclusion.h"

#include "DownloadManager/Engine/DownloaderNetwork.h"
#include "DownloadManager/Engine/RedirectFollower.h"
#include "DownloadManager/Engine/ReplyInfo.h"
#include "DownloadManager/Engine/ReplyWriteChannel.h"
#include "DownloadManager/Environment/CurlSession.h"

#include <QDateTime>
#include <QLocale>

#include <curl/curl.h>

#include <algorithm>
#include <utility>

namespace Brenvik::Util {

namespace {

using namespace ReplyInfo;

// What a libcurl failure means to the download, judged as the equivalent Qt error is.
struct Failure {
    DownloadReason::Category category;
    bool transient;
};

Failure Judge(CURLcode code)
{
    using Category = DownloadReason::Category;
    switch (code) {
    case CURLE_COULDNT_CONNECT: return {Category::ConnectionRefused, true};
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return {Category::ConnectionReset, true};
    case CURLE_OPERATION_TIMEDOUT: return {Category::TimedOut, true};
    case CURLE_COULDNT_RESOLVE_HOST: return {Category::HostNotFound, false};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return {Category::Tls, false};
    default: return {Category::OtherNetwork, false};
    }
}

// Qt's Accept-Language: the system's locale, then English, then anything.
QByteArray AcceptLanguage()
{
    static const QByteArray value = [] {
        const QString locale = QLocale::system().name().replace(QLatin1Char('_'), QLatin1Char('-'));
        if (locale == QLatin1String("C"))
            return QByteArray("en,*");
        if (locale.startsWith(QLatin1String("en-")))
            return (locale + QStringLiteral(",*")).toLatin1();
        return (locale + QStringLiteral(",en,*")).toLatin1();
    }();
    return value;
}

} // namespace

// One request's easy handle and what its callbacks need; the session keeps it until the handle
// is cleaned up, so a callback after the attempt let it go finds `owner` null.
struct CurlAttempt::Transfer {
    CurlAttempt* owner = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    ~Transfer() { curl_slist_free_all(headers); }
};

CurlAttempt::CurlAttempt(DownloaderNetwork& network, RedirectFollower& follower, ReplyWriteChannel& channel,
                         std::shared_ptr<Brenvik::App::IInternetConnectionChecker> checker, Hooks hooks,
                         SessionFunc session)
    : QObject(nullptr), m_network(network), m_follower(follower), m_channel(channel), m_hooks(std::move(hooks)),
      m_sessionFunc(std::move(session)),
      m_timers(*this, std::move(checker),
               {[this] { return m_transfer != nullptr; }, [this](const DownloadReason& why) { TimeOut(why); },
                // Bytes held back for a slow disk pause the transfer.
                [this] { return m_channel.Backlog() > 0 || m_paused || !m_held.isEmpty(); },
                [this] { return m_head.status; }, [this] {
                    if (m_hooks.offline)
                        m_hooks.offline();
                }})
{}

CurlAttempt::~CurlAttempt()
{
    Detach();
    m_channel.AttachStream({});
}

bool CurlAttempt::IsRunning() const
{
    return m_transfer != nullptr;
}

void CurlAttempt::SetTimeouts(int connectMs, int stallMs)
{
    m_timers.SetLimits(connectMs, stallMs);
}

void CurlAttempt::Start(const RequestPlan& plan, const QUrl& url)
{
    m_plan = plan;
    m_follower.BeginChain();
    Send(url);
}

void CurlAttempt::Send(const QUrl& url)
{
    m_head = AnswerHead();
    m_head.url = url;
    m_head.requestUrl = url;
    m_head.askedRange = m_plan.rangeFrom > 0;
    m_answered = false;
    m_redirect = false;
    m_keepBody = false;
    m_paused = false;
    m_challenged = false;
    m_held.clear();
    m_lastProgress = -1;
    m_ended = false;
    m_stopped = false;
    m_refusal.reset();
    m_timeout.reset();
    if (!m_session)
        m_session = m_sessionFunc();

    auto transfer = std::make_shared<Transfer>();
    transfer->owner = this;
    transfer->easy = curl_easy_init();
    CURL* easy = transfer->easy;
    // The user info of a URL goes with its own request only, never into the URL libcurl keeps.
    QUrl bare = url;
    bare.setUserInfo(QString());
    curl_easy_setopt(easy, CURLOPT_URL, bare.toEncoded().constData());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlAttempt::OnHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlAttempt::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &CurlAttempt::OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    bool accept = false;
    bool connection = false;
    bool language = false;
    for (const QPair<QByteArray, QByteArray>& header : m_follower.Headers(m_plan, url)) {
        accept = accept || header.first.compare("Accept", Qt::CaseInsensitive) == 0;
        connection = connection || header.first.compare("Connection", Qt::CaseInsensitive) == 0;
        language = language || header.first.compare("Accept-Language", Qt::CaseInsensitive) == 0;
        // "Name;" is libcurl's way to send a header without a value.
        const QByteArray line = header.second.isEmpty() ? header.first + ';' : header.first + ": " + header.second;
        transfer->headers = curl_slist_append(transfer->headers, line.constData());
    }
    // What Qt's requests carry of their own, so that a server sees the same request either way.
    if (!accept)
        transfer->headers = curl_slist_append(transfer->headers, "Accept:");
    if (!connection)
        transfer->headers = curl_slist_append(transfer->headers, "Connection: Keep-Alive");
    if (!language)
        transfer->headers = curl_slist_append(transfer->headers, ("Accept-Language: " + AcceptLanguage()).constData());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);

    std::optional<DownloaderNetwork::Login> login;
    if (!url.userInfo().isEmpty())
        login = DownloaderNetwork::Login{url.userName(QUrl::FullyDecoded), url.password(QUrl::FullyDecoded)};
    else
        login = m_network.LoginFor(url, RedirectFollower::SameOrigin(url, m_follower.Origin()));
    m_hadLogin = login.has_value();
    if (login) {
        // Two schemes: libcurl then sends the login only once the server asks for it.
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
        curl_easy_setopt(easy, CURLOPT_USERNAME, login->user.toUtf8().constData());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, login->password.toUtf8().constData());
    }
    m_session->Configure(easy, bare);
    m_channel.AttachStream([this] { Wake(); });
    m_transfer = transfer;

    m_timers.RequestSent();
    if (m_hooks.sent)
        m_hooks.sent(nullptr);
    // `sent` may have stopped it.
    if (m_transfer != transfer)
        return;
    std::weak_ptr<Transfer> weak = transfer;
    m_session->Add(easy, [this, weak](int code) {
        const std::shared_ptr<Transfer> ended = weak.lock();
        if (!ended || ended->owner != this)
            return;
        const QString error = QString::fromUtf8(ended->error);
        Detach();
        Ended(code, error);
    });
}

size_t CurlAttempt::OnHeaderLine(char* data, size_t size, size_t count, void* transfer)
{
    CurlAttempt* owner = static_cast<Transfer*>(transfer)->owner;
    const size_t bytes = size * count;
    if (!owner || !owner->HeaderLine(QByteArray(data, static_cast<int>(bytes))))
        return 0;
    return bytes;
}

bool CurlAttempt::HeaderLine(const QByteArray& raw)
{
    // A status line starts a new answer on the same request: after a 1xx, or libcurl's second
    // request with the login.
    if (m_head.TakeLine(raw))
        return true;
    if (m_head.status >= 100 && m_head.status < 200)
        return true;
    // The first challenge of a request that carries a login is libcurl's to answer.
    if (m_head.status == 401 && m_hadLogin && !m_challenged && m_head.Value("WWW-Authenticate").size() > 0) {
        m_challenged = true;
        return true;
    }
    return HeadersDone();
}

bool CurlAttempt::HeadersDone()
{
    if (m_answered)
        return true;
    m_answered = true;
    const QByteArray modified = m_head.Value("Last-Modified");
    const time_t seconds = modified.isEmpty() ? -1 : curl_getdate(modified.constData(), nullptr);
    if (seconds != -1)
        m_head.lastModified = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    m_redirect = RedirectFollower::IsRedirect(m_head);
    m_follower.TakeCookies(m_head);
    m_timers.AnswerBegan();
    if (Ending())
        return false;
    m_timers.BytesCame();
    const QString refused = RefusedAnswer(m_head);
    if (!refused.isEmpty()) {
        m_refusal = Reason(DownloadReason::Category::BadResponse, m_head.status, refused);
        return false; // libcurl aborts, and the end comes once it has returned
    }
    if (m_redirect)
        return true;
    const Verdict verdict = m_hooks.answered(Describe(m_head, m_follower.Origin()));
    if (m_stopped)
        return false; // the hook stopped it
    if (verdict.refusal) {
        m_refusal = *verdict.refusal;
        return false;
    }
    m_keepBody = verdict.keepBody;
    return true;
}

size_t CurlAttempt::OnBody(char* data, size_t size, size_t count, void* transfer)
{
    CurlAttempt* owner = static_cast<Transfer*>(transfer)->owner;
    if (!owner)
        return 0;
    return owner->Body(data, size * count);
}

size_t CurlAttempt::Body(const char* data, size_t size)
{
    if (!m_answered)
        return size; // a challenge's body, or a 1xx's
    if (Ending())
        return 0;
    m_timers.BytesCame();
    if (!m_keepBody || m_redirect)
        return size;
    if (!m_held.isEmpty()) {
        m_paused = true;
        return CURL_WRITEFUNC_PAUSE; // libcurl keeps these bytes until Wake
    }
    const qint64 taken = m_channel.Offer(data, static_cast<qint64>(size));
    if (taken == 0) {
        m_paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (taken < static_cast<qint64>(size))
        m_held = QByteArray(data + taken, static_cast<int>(size - static_cast<size_t>(taken)));
    if (m_hooks.received)
        m_hooks.received();
    return size;
}

void CurlAttempt::Wake()
{
    if (!m_transfer)
        return;
    if (!m_held.isEmpty()) {
        const qint64 taken = m_channel.Offer(m_held.constData(), m_held.size());
        m_held.remove(0, static_cast<int>(taken));
        if (taken > 0 && m_hooks.received)
            m_hooks.received();
        if (!m_held.isEmpty() || !m_transfer)
            return;
    }
    if (m_paused) {
        m_paused = false;
        m_session->Resume(m_transfer->easy);
    }
}

int CurlAttempt::OnProgress(void* transfer, long long total, long long now, long long, long long)
{
    CurlAttempt* owner = static_cast<Transfer*>(transfer)->owner;
    if (!owner)
        return 1;
    if (owner->m_answered && !owner->m_redirect && now != owner->m_lastProgress && owner->m_hooks.progress) {
        owner->m_lastProgress = now;
        owner->m_hooks.progress(now, total > 0 ? total : -1);
    }
    return owner->m_transfer ? 0 : 1;
}

void CurlAttempt::TimeOut(const DownloadReason& why)
{
    if (!m_transfer || Ending())
        return;
    m_timeout = why;
    Abort();
}

void CurlAttempt::CheckConnectionIn(int ms)
{
    m_timers.CheckIn(ms);
}

void CurlAttempt::Stop()
{
    if (!m_transfer)
        return;
    m_stopped = true;
    Abort();
}

void CurlAttempt::Refuse(const DownloadReason& why)
{
    if (!m_transfer || Ending())
        return;
    m_refusal = why;
    Abort();
}

void CurlAttempt::Abort()
{
    if (!m_transfer)
        return;
    const QString error = QString::fromUtf8(m_transfer->error);
    Detach();
    Ended(CURLE_ABORTED_BY_CALLBACK, error);
}

void CurlAttempt::Detach()
{
    m_timers.StopAll();
    if (!m_transfer)
        return;
    std::shared_ptr<Transfer> transfer = std::exchange(m_transfer, nullptr);
    transfer->owner = nullptr;
    CURL* easy = transfer->easy;
    m_session->Release(easy, std::move(transfer));
}

void CurlAttempt::TakeRest()
{
    if (!m_ended)
        return;
    m_channel.OfferRest(std::exchange(m_held, QByteArray()));
}

void CurlAttempt::Ended(int code, const QString& curlError)
{
    // An answer whose headers were not handled yet: a challenge libcurl did not answer after all.
    if (code == CURLE_OK && !m_answered && m_head.status > 0 && !Ending())
        HeadersDone();
    AttemptResult result = Describe(m_head, m_follower.Origin());
    result.received = m_keepBody ? m_channel.ReplyBytes() + m_held.size() : 0;
    RequestEnd end;
    end.stopped = m_stopped;
    end.refusal = m_refusal;
    end.timeout = m_timeout;
    end.keepBody = m_keepBody;
    // A body that only the connection's end delimits ends there, however the connection ends, as
    // it does on Qt's stack: what arrived is the body.
    if (code == CURLE_RECV_ERROR && m_answered && !m_head.Has("Content-Length") &&
        !m_head.Value("Transfer-Encoding").toLower().contains("chunked"))
        code = CURLE_OK;
    if (code != CURLE_OK) {
        const auto curlCode = static_cast<CURLcode>(code);
        const QString text =
            ScrubbedText(m_head, curlError.isEmpty() ? QString::fromUtf8(curl_easy_strerror(curlCode)) : curlError,
                         m_follower.Origin());
        Failure failure = Judge(curlCode);
        // libcurl refused a header it cannot read (a malformed Content-Length) before this
        // attempt saw it; the Qt attempt refuses the same answer.
        const bool refused = curlCode == CURLE_WEIRD_SERVER_REPLY && result.httpStatus > 0;
        if (refused)
            failure = {DownloadReason::Category::BadResponse, false};
        end.failure = RequestEnd::Failure{
            result.httpStatus >= 400 ? StatusReason(m_head) : Reason(failure.category, result.httpStatus, text), text,
            failure.transient, refused};
    } else if (result.httpStatus >= 400) {
        // Worded as Qt words it, without the URL's password. libcurl fails no status itself.
        const QString text =
            QStringLiteral("Error transferring %1 - server replied: %2")
                .arg(m_head.url.toString(QUrl::RemovePassword), QString::fromLatin1(m_head.reasonPhrase));
        end.failure = RequestEnd::Failure{StatusReason(m_head), text, false, false};
    } else if (result.httpStatus == 0) {
        end.failure = RequestEnd::Failure{Reason(DownloadReason::Category::OtherNetwork, 0, QStringLiteral("no answer")),
                                          QStringLiteral("no answer"), false, false};
    }
    if (const std::optional<QUrl> hop = ConcludeRequest(end, m_head, m_follower, result)) {
        if (m_hooks.redirected)
            m_hooks.redirected(*hop);
        Send(*hop);
        return;
    }
    m_ended = true;
    m_hooks.ended(result);
}

} // namespace Brenvik::Util
