#include "DownloadManager/Engine/AnswerHead.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QVariant>

namespace Brenvik::Util {

QByteArray AnswerHead::Value(const QByteArray& name) const
{
    const bool cookie = name.compare("Set-Cookie", Qt::CaseInsensitive) == 0;
    const bool location = name.compare("Location", Qt::CaseInsensitive) == 0;
    QByteArray value;
    bool found = false;
    for (const Header& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        if (found && !location)
            value += cookie ? "\n" : ", ";
        value = location ? header.second : value + header.second;
        found = true;
    }
    return value;
}

bool AnswerHead::Has(const QByteArray& name) const
{
    for (const Header& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool AnswerHead::TakeLine(const QByteArray& raw)
{
    const QByteArray line = raw.trimmed();
    if (raw.startsWith("HTTP/")) {
        const QList<QByteArray> parts = line.split(' ');
        status = parts.size() > 1 ? parts[1].toInt() : 0;
        const int phrase = line.indexOf(' ', line.indexOf(' ') + 1);
        reasonPhrase = phrase > 0 ? line.mid(phrase + 1) : QByteArray();
        headers.clear();
        return true;
    }
    if (line.isEmpty())
        return false;
    const int colon = line.indexOf(':');
    if (colon > 0)
        headers.append(qMakePair(line.left(colon).trimmed(), line.mid(colon + 1).trimmed()));
    return true;
}

AnswerHead AnswerHead::FromReply(const QNetworkReply& reply)
{
    AnswerHead head;
    head.status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    head.reasonPhrase = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
    head.url = reply.url();
    head.requestUrl = reply.request().url();
    head.askedRange = reply.request().hasRawHeader("Range");
    for (const QNetworkReply::RawHeaderPair& header : reply.rawHeaderPairs())
        head.headers.append(header);
    head.lastModified = reply.header(QNetworkRequest::LastModifiedHeader).toDateTime();
    return head;
}

} // namespace Brenvik::Util
