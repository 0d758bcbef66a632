#pragma once

#include "DownloadManager/Environment/NetworkManagerPool.h"
#include "DownloadManager/LoginSettings.h"

#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class QAuthenticator;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QObject;
class QUrl;

namespace Brenvik::Util {

// The network manager a downloader sends through, its own or leased from a pool, and every reply it
// made, which it deletes itself since a leased manager outlives it. Owned by the downloader and used
// on its thread only.
class DownloaderNetwork {
public:
    DownloaderNetwork() = default;
    ~DownloaderNetwork();
    DownloaderNetwork(const DownloaderNetwork&) = delete;
    DownloaderNetwork& operator=(const DownloaderNetwork&) = delete;

    // Requests without user info go through managers leased from `pool`; null or never set: from a
    // pool of the downloader's own that shares nothing. Set before the first Get.
    void UsePool(std::shared_ptr<NetworkManagerPool> pool) { m_pool = std::move(pool); }
    // The login that answers the challenges of requests to the download's origin (GoesToOrigin)
    // whose URL has no user info of its own, once per reply. Set before the first Get.
    void UseLogin(const LoginSettings& login) { m_login = login; }

    // Sends `request` through a manager that suits its URL: Qt offers the credentials of a URL's
    // user info, and those the download's login answered with, to later challenges of the same
    // manager, so a request with either gets one of its own.
    QNetworkReply* Get(const QNetworkRequest& request);
    // A reply of this downloader was redirected to `target`; a shared manager that followed it to a
    // URL with user info takes no further downloads (Qt keeps those credentials).
    void Redirected(const QUrl& target);
    // Once no reply runs, lets the replies and the manager go: an ended task may wait long for its
    // host, and a leased manager keeps a connection for each of its downloads.
    void ReleaseWhenIdle();
    // Aborts and deletes every reply, so that nothing of them reaches `owner` (when not null) while
    // it goes, then lets the managers go.
    void Shutdown(QObject* owner);

    struct Login {
        QString user;
        QString password;
    };
    // For a transport that is not Qt's, by the same rules: the download's login for a request to
    // `url` that goes to the origin (`toOrigin`) without user info of its own; else nothing.
    std::optional<Login> LoginFor(const QUrl& url, bool toOrigin);

    // The latest reply, or null; for tests.
    QNetworkReply* LastReply() const;

private:
    struct Credentials {
        QString user;
        QString password;
    };
    // The login for the origin `host`: the given one, else the .netrc entry when asked for.
    void ResolveLogin(const QString& host);
    void Answer(QNetworkReply* reply, QAuthenticator* authenticator) const;

    std::shared_ptr<NetworkManagerPool> m_pool;
    LoginSettings m_login;
    std::optional<QString> m_loginHost;       // the origin host m_credentials were resolved for
    std::optional<Credentials> m_credentials; // never logged
    std::shared_ptr<QNetworkAccessManager> m_manager; // its own or leased from m_pool
    bool m_leased = false;                            // m_manager came from m_pool
    std::vector<QPointer<QNetworkReply>> m_replies;
    // Managers given up for one that suits a later request; kept until their replies are deleted.
    std::vector<std::shared_ptr<QNetworkAccessManager>> m_formerManagers;
};

} // namespace Brenvik::Util
