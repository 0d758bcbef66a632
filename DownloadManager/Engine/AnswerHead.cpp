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
