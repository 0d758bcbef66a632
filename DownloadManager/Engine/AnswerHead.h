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

    // Takes one line of a head as a server sent it (a transport that hands over raw lines): a
    // status line starts a new answer (after a 1xx, or a challenge), a field is kept when it has
    // a name. False for the empty line that ends a head.
    bool TakeLine(const QByteArray& raw);

    static AnswerHead FromReply(const QNetworkReply& reply);
};

} // namespace Brenvik::Util
