#pragma once

#include "DownloadManager/DownloaderQt/FileWriterQt.h"

#include <QMetaObject>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace Brenvik::Test {

// Holds a writer's thread until Open(): the downloader keeps receiving while nothing is written.
// Owned by the test; Open may be called from any thread, and the destructor opens.
class WriterGate {
public:
    void Block(Brenvik::Util::FileWriterQt& writer)
    {
        QMetaObject::invokeMethod(
            &writer,
            [state = m_state] {
                std::unique_lock<std::mutex> lock(state->mutex);
                state->cv.wait(lock, [&] { return state->open; });
            },
            Qt::QueuedConnection);
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->open = true;
        m_state->cv.notify_all();
    }
    ~WriterGate() { Open(); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace Brenvik::Test
