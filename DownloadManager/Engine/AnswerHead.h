#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QUrl>

class QNetworkReply;

namespace Brenvik::Util {

// The status and headers of one answer, whichever transport brought it, so that the rules read
// from an answer (ReplyInfo, RedirectFollower, ServerFileName) are written once. A plain value;
// one thread.
struct AnswerHead {
    using Header = QPair<QByteArray, QByteArray>;

    int status = 0; // 0: no answer came
    QByteArray reasonPhrase;
    QUrl url;                // the URL the answer came from
    QUrl requestUrl;         // the URL the request was made for, user info and all
    bool askedRange = false; // the request asked for a range
    QList<Header> headers;   // as the transport gives them, in order
    // The Last-Modified date as the transport read it; invalid when absent or unreadable.
    QDateTime lastModified;

    // The value of `name` (any case): repeated fields joined with ", ", Set-Cookie with newlines
    // and only the last Location (as Qt does); empty when absent.
    QByteArray Value(const QByteArray& name) const;
    bool Has(const QByteArray& name) const;

    static AnswerHead FromReply(const QNetworkReply& reply);
};

} // namespace Brenvik::Util
