#pragma once

#include "DownloadManager/Export.h"
#include "DownloadManager/TransferSettings.h"

#include <memory>

namespace Brenvik::Util {

// What the downloads of the library's downloaders share: network access managers (and with them
// their keep-alive connections), the threads that write the files, and the queue that removes the
// directories of finished downloads. Nothing else: a download's cookies and credentials are never
// offered to another download.
//
// A DownloadManager makes one for itself, on its thread, when it first needs one; a host that runs
// several managers on one thread may make one and hand it to each (SetTransferEnvironment), so
// that their downloads share connections and threads too. The factories that take one pass it to
// the downloader they make (CreateDefaultDownloader, CreateResumableDownloader).
//
// Shared by std::shared_ptr between the host, the managers and every downloader made with it; it
// lives on the thread that made it and is used there only (no lock), so every manager and
// downloader that uses it must live on that thread. Its threads and managers go when the last
// owner lets go: the writer threads are stopped then (quit, then a wait without limit).
class BRENVIK_DM_EXPORT TransferEnvironment {
public:
    explicit TransferEnvironment(const TransferSettings& settings = TransferSettings());
    ~TransferEnvironment();
    TransferEnvironment(const TransferEnvironment&) = delete;
    TransferEnvironment& operator=(const TransferEnvironment&) = delete;

    // The sizes it was made with, each raised to the least that works (1, or 0 for the idle ones).
    TransferSettings Settings() const;

    // Removes at once the directories of finished downloads that wait in the queue (it is
    // otherwise emptied from the event loop). A manager calls it when it is destroyed, so that no
    // directory of its downloads outlives it.
    void RemoveFinishedDirectories();

    // For diagnostics: network managers alive (leased or idle), and writer threads started so far.
    int NetworkManagerCount() const;
    int WriterThreadsStarted() const;

    // The library's own view of the parts; defined in its sources.
    struct Parts;
    Parts& Internals() const { return *m_parts; }

private:
    std::unique_ptr<Parts> m_parts;
};

} // namespace Brenvik::Util
