#pragma once

#include "DownloadManager/Export.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QtGlobal>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace Brenvik::Util {

// Asks a server for a URL's size and modification time with HEAD requests, without blocking: Start
// returns at once and Finished comes from the event loop of the object's thread, with an outcome
// that tells a missing resource, a refused connection, a time-out and a non-HTTP address apart.
// Redirections are followed, relative ones resolved against the address asked. One query at a
// time; Start again after Finished to ask anew (a Start while a query runs abandons that one
// silently). Lives on the thread that created it; its network manager is its child.
class BRENVIK_DM_EXPORT RemoteMetadataQuery : public QObject {
    Q_OBJECT
    Q_PROPERTY(Outcome outcome READ outcome NOTIFY Finished)
    Q_PROPERTY(int httpStatus READ httpStatus NOTIFY Finished)
    Q_PROPERTY(QDateTime lastModified READ lastModified NOTIFY Finished)
    Q_PROPERTY(qint64 size READ size NOTIFY Finished)
    Q_PROPERTY(QUrl finalUrl READ finalUrl NOTIFY Finished)
    Q_PROPERTY(int redirects READ redirects NOTIFY Finished)
    Q_PROPERTY(QString message READ message NOTIFY Finished)
    Q_PROPERTY(bool running READ isRunning NOTIFY Finished)

public:
    enum Outcome {
        NotStarted = 0,
        Ok,                // a 2xx answer; lastModified and size as far as the server sent them
        HttpError,         // an answer with status 4xx or 5xx (404 among them); see httpStatus
        ConnectionRefused, // nothing listens at the address
        TimedOut,          // no complete answer within the time-out
        NotHttp,           // not an http or https address, or the server does not speak HTTP
        TooManyRedirects,  // more redirections than allowed
        HostNotFound,
        NetworkError,      // any other failure; see message
    };
    Q_ENUM(Outcome)

    explicit RemoteMetadataQuery(QObject* parent = nullptr);
    ~RemoteMetadataQuery() override;

    // timeoutMs bounds each request; maxRedirects how many redirections are followed.
    Q_INVOKABLE void Start(const QUrl& url, int timeoutMs = 10000, int maxRedirects = 5);
    // Ends a running query without Finished.
    Q_INVOKABLE void Abort();

    Outcome outcome() const { return m_outcome; }
    int httpStatus() const { return m_httpStatus; }
    QDateTime lastModified() const { return m_lastModified; } // invalid when the server sent none
    qint64 size() const { return m_size; }                    // -1 when the server sent no length
    QUrl finalUrl() const { return m_url; }                   // the address of the last request
    int redirects() const { return m_redirects; }             // redirections followed
    QString message() const { return m_message; }             // for people; never a password
    bool isRunning() const { return m_reply != nullptr; }

signals:
    void Finished(Brenvik::Util::RemoteMetadataQuery::Outcome outcome);

private:
    void Send();
    void OnReplyFinished();
    void Finish(Outcome outcome, const QString& message);

    QNetworkAccessManager* m_network; // child of this object
    QNetworkReply* m_reply = nullptr; // the request in flight; deleted later once finished
    QTimer m_timeout;
    bool m_timedOut = false;
    int m_timeoutMs = 0;
    int m_redirectsLeft = 0;
    int m_generation = 0; // counts Start calls, so that a report queued for an earlier one is dropped

    Outcome m_outcome = NotStarted;
    int m_httpStatus = 0;
    QDateTime m_lastModified;
    qint64 m_size = -1;
    QUrl m_url;
    int m_redirects = 0;
    QString m_message;
};

} // namespace Brenvik::Util
