/*
 * Picks a network manager for each request so that credentials Qt remembers in a manager stay with
 * this download, and holds every reply until it deletes them. Get resolves the origin's login
 * first, since the result decides whether the manager may be shared; an unshared manager then
 * comes to Answer when a server challenges. A manager has to outlive its replies, so Shutdown,
 * where ReleaseWhenIdle and the destructor end too, lets the managers go last.
 */
#include "DownloadManager/Engine/DownloaderNetwork.h"

#include "DownloadManager/Engine/RequestPlan.h"
#include "DownloadManager/NetrcFile.h"

#include <QAuthenticator>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <glog/logging.h>

#include <algorithm>

namespace Brenvik::Util {

namespace {

// Set on a reply once the download's login was offered to it: a second challenge means the login
// was refused, and offering it again would have Qt ask forever.
const char* const kLoginOffered = "brenvikLoginOffered";

} // namespace

DownloaderNetwork::~DownloaderNetwork()
{
    Shutdown(nullptr);
}

QNetworkReply* DownloaderNetwork::Get(const QNetworkRequest& request)
{
    // A downloader given no pool shares with nobody: a pool of its own whose manager serves it alone.
    if (!m_pool)
        m_pool = std::make_shared<NetworkManagerPool>(1, 0, 0);
    const bool toOrigin = GoesToOrigin(request);
    if (toOrigin && !m_login.IsEmpty())
        ResolveLogin(request.url().host());
    const bool mayShare = request.url().userInfo().isEmpty() && !(toOrigin && m_credentials);
    // Only a leased manager is swapped, and only for a request with credentials. After a plain
    // request on a leased manager, one with a login moves that manager to the former ones and
    // makes an unshared one, which then also serves later plain requests.
    if (!m_manager || (m_leased && !mayShare)) {
        if (m_manager)
            m_formerManagers.push_back(std::move(m_manager));
        m_manager = mayShare ? m_pool->Lease() : m_pool->MakeUnshared();
        m_leased = mayShare;
        if (!mayShare) {
            // A leased manager gets no such handler: it would also see the challenges of other
            // downloads that share the manager.
            QObject::connect(m_manager.get(), &QNetworkAccessManager::authenticationRequired, m_manager.get(),
                             [this](QNetworkReply* reply, QAuthenticator* authenticator) {
                                 Answer(reply, authenticator);
                             });
        }
    }
    QNetworkReply* reply = m_manager->get(request);
    m_replies.emplace_back(reply);
    return reply;
}

void DownloaderNetwork::ResolveLogin(const QString& host)
{
    // The host is stored before the lookup, so a lookup that found nothing is remembered as well
    // and the .netrc file is not read again until the host changes.
    if (m_loginHost && m_loginHost->compare(host, Qt::CaseInsensitive) == 0)
        return;
    m_loginHost = host;
    m_credentials.reset();
    // A given password wins over the file, and without useNetrc the given values are all there is.
    // Only a login that lacks a password and has useNetrc set goes on to the file.
    if (!m_login.password.isEmpty() || !m_login.useNetrc) {
        if (!m_login.user.isEmpty() || !m_login.password.isEmpty())
            m_credentials = Credentials{m_login.user, m_login.password};
        return;
    }
    const QString path = m_login.netrcFile.isEmpty() ? NetrcFile::DefaultPath() : m_login.netrcFile;
    QString error;
    const std::optional<NetrcFile> netrc = NetrcFile::Load(path, &error);
    if (!netrc) {
        // No ~/.netrc is no login, as with curl; a file named, or one that is there and cannot be
        // used, is worth a word. The path is the host's or the user's; never what the file holds.
        if (!m_login.netrcFile.isEmpty() || QFileInfo::exists(path))
            LOG(WARNING) << "No login from " << path.toStdString() << ": " << error.toStdString();
        if (!m_login.user.isEmpty())
            m_credentials = Credentials{m_login.user, QString()};
        return;
    }
    if (const auto login = netrc->For(host, m_login.user))
        m_credentials = Credentials{login->user, login->password};
    else if (!m_login.user.isEmpty())
        m_credentials = Credentials{m_login.user, QString()};
}

std::optional<DownloaderNetwork::Login> DownloaderNetwork::LoginFor(const QUrl& url, bool toOrigin)
{
    if (!toOrigin || m_login.IsEmpty() || !url.userInfo().isEmpty())
        return std::nullopt;
    ResolveLogin(url.host());
    if (!m_credentials)
        return std::nullopt;
    return Login{m_credentials->user, m_credentials->password};
}

void DownloaderNetwork::Answer(QNetworkReply* reply, QAuthenticator* authenticator) const
{
    const QNetworkRequest request = reply->request();
    // Returning with the authenticator untouched is how a login is declined: Qt then ends the
    // reply with an authentication error.
    if (!m_credentials || !GoesToOrigin(request) || !request.url().userInfo().isEmpty() ||
        reply->property(kLoginOffered).toBool())
        return;
    reply->setProperty(kLoginOffered, true);
    authenticator->setUser(m_credentials->user);
    authenticator->setPassword(m_credentials->password);
}

QNetworkReply* DownloaderNetwork::LastReply() const
{
    return m_replies.empty() ? nullptr : m_replies.back().data();
}

void DownloaderNetwork::Redirected(const QUrl& target)
{
    // An unshared manager serves no other download, so it needs no retiring. The lease itself is
    // kept, since the redirected reply still runs on it.
    if (m_leased && !target.userInfo().isEmpty())
        m_pool->Retire(*m_manager);
}

void DownloaderNetwork::ReleaseWhenIdle()
{
    // A null QPointer is a reply already deleted elsewhere and counts as not running.
    const auto running = [](const QPointer<QNetworkReply>& reply) { return reply && !reply->isFinished(); };
    if (std::any_of(m_replies.begin(), m_replies.end(), running))
        return;
    Shutdown(nullptr);
}

void DownloaderNetwork::Shutdown(QObject* owner)
{
    for (const QPointer<QNetworkReply>& reply : m_replies) {
        if (!reply)
            continue;
        // Cut off before abort, which emits the reply's finished signal before it returns.
        if (owner)
            QObject::disconnect(reply, nullptr, owner, nullptr);
        reply->abort();
        // A slot run by abort may have deleted the reply; the QPointer is then null and this does
        // nothing.
        delete reply.data();
    }
    m_replies.clear();
    m_formerManagers.clear();
    m_manager.reset();
    m_leased = false;
}

} // namespace Brenvik::Util
