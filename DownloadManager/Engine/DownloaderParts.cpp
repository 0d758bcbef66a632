/*
 * Builds the parts from the writer's thread up to the attempt, and takes them down so that a user
 * goes before what it uses. The writer is created on the owner's thread, moved to its own, and at
 * the end handed to WriterThread::Dispose together with the directory. Where no curl attempt can
 * be made, one on Qt's network stack takes its place.
 */
#include "DownloadManager/Engine/DownloaderParts.h"

#include "DownloadManager/Engine/CurlTransport.h"
#include "DownloadManager/Engine/DownloadFiles.h"

#include <glog/logging.h>

#include <utility>

namespace Brenvik::Util {

DownloaderParts::DownloaderParts(QObject& owner, std::shared_ptr<WriterThreadPool> writerThreads,
                                 WriterThreadPool::StartFunc start, ReplyWriteChannel::SendFunc send,
                                 ReplyWriteChannel::ReopenPathFunc reopenPath,
                                 std::shared_ptr<Brenvik::App::IInternetConnectionChecker> checker,
                                 IDownloadAttempt::Hooks hooks, Transport transport)
    : m_owner(owner)
{
    writerThread = std::make_unique<WriterThread>(std::move(writerThreads), std::move(start));
    writer = std::make_unique<FileWriterQt>(nullptr);
    // Qt moves only an object without a parent, hence the nullptr above.
    writer->moveToThread(&writerThread->Thread());
    channel = std::make_unique<ReplyWriteChannel>(*writer, std::move(send), std::move(reopenPath));
    if (transport == Transport::Curl) {
        // The checker and the hooks are not moved here, since the fallback below needs them when
        // this gives null. The session is looked up only when the lambda runs, so one put into
        // curlSession before that is used.
        attempt = CurlTransport::MakeAttempt(network, follower, *channel, checker, hooks, [this] {
            if (!curlSession)
                curlSession = CurlTransport::MakeSession(std::nullopt, {});
            return curlSession;
        });
        if (!attempt)
            LOG(WARNING) << "The curl transport is not built in; Qt's network stack carries the download";
    }
    if (!attempt)
        attempt = std::make_unique<DownloadAttempt>(network, follower, *channel, std::move(checker), std::move(hooks));
}

bool DownloaderParts::NewDirectory(bool autoRemove)
{
    // When no new directory can be made, tempDir stays null and the previous one is let go all the
    // same.
    std::unique_ptr<TemporaryDir> previous = std::move(tempDir);
    if (directories) {
        if (previous)
            directories->GiveBack(std::move(previous));
        tempDir = directories->Take();
    } else {
        tempDir = DownloadFiles::MakeDirectory(autoRemove);
    }
    return tempDir != nullptr;
}

DownloaderParts::~DownloaderParts()
{
    writerThread->Stop(*writer, m_owner);
    // Nothing may reach the half-destroyed owner while its replies go down.
    attempt.reset();
    network.Shutdown(&m_owner);
    channel.reset(); // no write of the writer runs any more, so nothing calls its wake
    if (directories && tempDir)
        directories->GiveBack(std::move(tempDir)); // its file is closed (Stop)
    writerThread->Dispose(std::move(writer), std::move(tempDir));
    // Last, because the writer's disposal goes through it.
    writerThread.reset();
}

} // namespace Brenvik::Util
