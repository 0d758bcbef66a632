#include "DownloadManager/Engine/ServerFileName.h"

#include "DownloadManager/ContentDisposition.h"
#include "DownloadManager/SafeFileName.h"

#include <algorithm>

namespace Brenvik::Util {

QString CleanServerFileName(const QString& name)
{
    // A server that names a path gets its last part, as a browser saves it; the directory is ours.
    const int slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    QString base = slash < 0 ? name : name.mid(slash + 1);
    // A leading dot would hide the file, or make it a shell's or a tool's configuration.
    int start = 0;
    while (start < base.size() && (base[start] == QLatin1Char('.') || base[start].isSpace()))
        ++start;
    base.remove(0, start);
    return SafeFileName(base);
}

QString ChooseServerFileName(const QString& dispositionName, const QUrl& answerUrl, const QUrl& requestUrl)
{
    for (const QString& candidate :
         {dispositionName, answerUrl.fileName(QUrl::FullyDecoded), requestUrl.fileName(QUrl::FullyDecoded)}) {
        const QString cleaned = CleanServerFileName(candidate);
        if (!cleaned.isEmpty())
            return cleaned;
    }
    return QString();
}

QString ServerFileNameOf(const AnswerHead& answer, const QUrl& requestUrl)
{
    return ChooseServerFileName(ContentDispositionFileName(answer.Value("Content-Disposition")), answer.url,
                                requestUrl);
}

} // namespace Brenvik::Util
