#pragma once

#include "DownloadManager/DownloaderQt/FileWriterQt.h"
#include "DownloadManager/Engine/DirectorySource.h"
#include "DownloadManager/Engine/DownloadAttempt.h"
#include "DownloadManager/Engine/DownloaderNetwork.h"
#include "DownloadManager/Engine/RedirectFollower.h"
#include "DownloadManager/Engine/ReplyWriteChannel.h"
#include "DownloadManager/Environment/WriterThread.h"
#include "DownloadManager/Environment/WriterThreadPool.h"
#include "DownloadManager/Transport.h"
#include "host/IInternetConnectionChecker.h"
#include "host/TemporaryDir.h"

#include <QObject>

#include <functional>
#include <memory>

namespace Brenvik::Util {

class CurlSession;

// What both downloaders are built of, made and let go in the one order that is safe: the network
// and its replies, the follower of redirections, the writer on its thread with the channel that
// feeds it, the attempt that uses them all, and the download's directory.
// Owned by one downloader (the owner) and made on its thread, where every part but the writer
// lives and is used; the writer lives on writerThread.
struct DownloaderParts {
    // `send` hands a chunk to the writer's thread (the owner's queued signal); `reopenPath` names
    // the file a chunk reopens after an early close; the hooks are the owner's answers to the attempt.
    DownloaderParts(QObject& owner, std::shared_ptr<WriterThreadPool> writerThreads, WriterThreadPool::StartFunc start,
                    ReplyWriteChannel::SendFunc send, ReplyWriteChannel::ReopenPathFunc reopenPath,
                    std::shared_ptr<Brenvik::App::IInternetConnectionChecker> checker, IDownloadAttempt::Hooks hooks,
                    Transport transport = Transport::QtNetwork);
    // The first step of the owner's end: afterwards nothing of the writer, the replies or the
    // attempt reaches the owner, the file is closed, and the directory has gone back to its source
    // or to the writer thread's removal queue.
    ~DownloaderParts();
    // A fresh directory for the download: the previous one, its file closed, goes back to its
    // source or is destroyed once the new one exists. False when none could be made.
    bool NewDirectory(bool autoRemove);
    // Once per owner, so that a second Download cannot double them: the owner's WriteData and
    // DataFinished to the writer's Write and Close (queued to the writer's thread, run in the order
    // emitted), and the writer's Finished to `finished` on the owner's thread.
    template <class Owner>
    void ConnectWriter(Owner& owner, std::function<void(int code)> finished)
    {
        QObject::connect(&owner, &Owner::WriteData, writer.get(), &FileWriterQt::Write);
        QObject::connect(&owner, &Owner::DataFinished, writer.get(), &FileWriterQt::Close);
        QObject::connect(writer.get(), &FileWriterQt::Finished, &owner, std::move(finished));
    }
    DownloaderParts(const DownloaderParts&) = delete;
    DownloaderParts& operator=(const DownloaderParts&) = delete;

    DownloaderNetwork network;                  // the network manager and every reply
    RedirectFollower follower;                  // the download's hops and cookies, over all its attempts
    std::unique_ptr<WriterThread> writerThread; // its own or one shared with other downloads
    std::unique_ptr<FileWriterQt> writer;       // lives on writerThread; deleted after no call of it can run
    std::unique_ptr<ReplyWriteChannel> channel; // feeds writer; deleted once no write of it can run
    // The curl transport's session: the environment's, or one of its own made at the first request.
    std::shared_ptr<CurlSession> curlSession;
    std::unique_ptr<IDownloadAttempt> attempt;  // the running request; made after the parts it uses, reset before them
    std::unique_ptr<TemporaryDir> tempDir;      // the download's directory, when the owner made or took one
    std::shared_ptr<DirectorySource> directories; // null: tempDir is made and destroyed on this thread

private:
    QObject& m_owner;
};

} // namespace Brenvik::Util
