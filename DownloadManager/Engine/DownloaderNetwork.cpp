#include "DownloadManager/Engine/DownloaderNetwork.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <algorithm>

namespace Brenvik::Util {

DownloaderNetwork::~DownloaderNetwork()
{
    Shutdown(nullptr);
}

QNetworkReply* DownloaderNetwork::Get(const QNetworkRequest& request)
{
    // A downloader given no pool shares with nobody: a pool of its own whose manager serves it alone.
    if (!m_pool)
        m_pool = std::make_shared<NetworkManagerPool>(1, 0, 0);
    const bool mayShare = request.url().userInfo().isEmpty();
    if (!m_manager || (m_leased && !mayShare)) {
        if (m_manager)
            m_formerManagers.push_back(std::move(m_manager));
        m_manager = mayShare ? m_pool->Lease() : std::make_shared<QNetworkAccessManager>(nullptr);
        m_leased = mayShare;
    }
    QNetworkReply* reply = m_manager->get(request);
    m_replies.emplace_back(reply);
    return reply;
}

QNetworkReply* DownloaderNetwork::LastReply() const
{
    return m_replies.empty() ? nullptr : m_replies.back().data();
}

void DownloaderNetwork::Redirected(const QUrl& target)
{
    if (m_leased && !target.userInfo().isEmpty())
        m_pool->Retire(*m_manager);
}

void DownloaderNetwork::ReleaseWhenIdle()
{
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
        if (owner)
            QObject::disconnect(reply, nullptr, owner, nullptr);
        reply->abort();
        delete reply.data();
    }
    m_replies.clear();
    m_formerManagers.clear();
    m_manager.reset();
    m_leased = false;
}

} // namespace Brenvik::Util
