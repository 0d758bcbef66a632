#include "DownloadManager/Engine/DownloadEnd.h"

#include "DownloadManager/DownloadCodes.h"
#include "DownloadManager/DownloaderQt/FileWriterQt.h"
#include "DownloadManager/Engine/InfoLog.h"
#include "DownloadManager/Engine/ReplyInfo.h"
#include "DownloadManager/Engine/ReplyWriteChannel.h"
#include "DownloadManager/IDownloadObserver.h"

#include <QFileInfo>
#include <QUrl>

#include <glog/logging.h>

#include <any>
#include <utility>

namespace Brenvik::Util::DownloadEnd {

DownloadReason WriteFailure(FileWriterQt& writer, const QString& path)
{
    const QString error = writer.GetLastError();
    return error.isEmpty() ? ReplyInfo::FileReason(QStringLiteral("part of the data did not reach"), path, {})
                           : ReplyInfo::FileReason(QStringLiteral("cannot write"), path, error);
}

std::optional<Failure> CheckDigest(ReplyWriteChannel& channel, const QString& path, int httpStatus)
{
    if (!channel.ExpectsDigest())
        return std::nullopt;
    std::optional<DownloadReason> wrong = channel.CheckDigest(path, QFileInfo(path).size());
    if (!wrong)
        return std::nullopt;
    wrong->httpStatus = httpStatus;
    const int code = wrong->category == DownloadReason::Category::ChecksumMismatch ? ResultCode::NetworkFailure
                                                                                   : ResultCode::LocalFailure;
    return Failure{code, std::move(*wrong)};
}

void LogFailure(const QUrl& url, const DownloadReason& why)
{
    LOG_IF(INFO, InfoIsWritten()) << "Failed to Download " << ReplyInfo::LogUrl(url) << " : "
                                  << why.message.toUtf8().constData();
}

void LogConnectionFailure(const QUrl& url, const QString& error)
{
    LOG_IF(INFO, InfoIsWritten()) << "Failed to Download " << ReplyInfo::LogUrl(url)
                                  << " : connection failed with code: " << error.toUtf8().constData();
}

void Report(IDownloadObserver* observer, const QUrl& url, const IDownloader::Result& result)
{
    if (!observer)
        return;
    observer->Update(IDownloadObserver::FinishEvent, std::any(std::pair<QUrl, IDownloader::Result>(url, result)));
}

} // namespace Brenvik::Util::DownloadEnd
