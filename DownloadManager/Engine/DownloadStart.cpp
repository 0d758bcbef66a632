/*
 * Turns the setup steps that can stop a download into an optional reason: empty means go on, a
 * value is the failure to end with. The thread step and the digest step log the URL through
 * ReplyInfo::LogUrl and build their reason through ReplyInfo::Reason, while the name comparison
 * only returns its answer.
 */
#include "DownloadManager/Engine/DownloadStart.h"

#include "DownloadManager/ExpectedDigest.h"

#include "DownloadManager/Engine/ReplyInfo.h"
#include "DownloadManager/Engine/ReplyWriteChannel.h"
#include "DownloadManager/Engine/StreamDigest.h"
#include "DownloadManager/Environment/WriterThread.h"

#include <QUrl>

#include <glog/logging.h>

#include <memory>

namespace Brenvik::Util::DownloadStart {

std::optional<DownloadReason> StartWriterThread(WriterThread& thread, const QUrl& url)
{
    // RemovePassword cuts only the password out of the thread's name; a user name in the URL stays
    // in it.
    thread.Name(QStringLiteral("FileWriterQt thread ") + url.toString(QUrl::RemovePassword));
    if (thread.Ensure())
        return std::nullopt;
    LOG(ERROR) << "Cannot start the writer thread for " << ReplyInfo::LogUrl(url);
    return ReplyInfo::Reason(
        DownloadReason::Category::FileError, 0,
        QStringLiteral("cannot start a thread to write the file: the system refused to create one"));
}

std::optional<DownloadReason> ExpectDigest(ReplyWriteChannel& channel, const QString& digest, const QUrl& url)
{
    // Cleared first, so that an empty or an unusable digest does not leave the check of an earlier
    // call on the channel.
    channel.ExpectDigest(nullptr);
    if (digest.isEmpty())
        return std::nullopt;
    QString error;
    const std::optional<StreamDigest::Expected> expected = ExpectedDigest::Parse(digest, &error);
    if (!expected) {
        // Downloading without the check the host asked for would pass off any file as the right one.
        LOG(ERROR) << "Unusable expected digest for " << ReplyInfo::LogUrl(url) << ": " << error.toUtf8().constData();
        return ReplyInfo::Reason(DownloadReason::Category::ChecksumMismatch, 0,
                                 QStringLiteral("cannot check the file: ") + error);
    }
    channel.ExpectDigest(std::make_unique<StreamDigest>(*expected));
    return std::nullopt;
}

bool NamesDiffer(const IDownloader::IsFileNamesDiffersFunc& func, const QString& cachedFile,
                 const QString& downloadedFile)
{
    const Brenvik::ioPath cached(cachedFile.toStdString());
    const Brenvik::ioPath downloaded(downloadedFile.toStdString());
    // Without `func` the directories do not count: /a/x.zip and /b/x.zip have the same name,
    // /a/x.zip and /a/y.zip do not.
    return func ? func(cached, downloaded) : cached.filename() != downloaded.filename();
}

} // namespace Brenvik::Util::DownloadStart
