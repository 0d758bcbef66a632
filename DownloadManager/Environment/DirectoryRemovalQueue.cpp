/*
 * Add collects directories and posts one Drain, which destroys those waiting by then in a single
 * pass.
 */
#include "DownloadManager/Environment/DirectoryRemovalQueue.h"

#include "host/TemporaryDir.h"

#include <QMetaObject>
#include <QThread>

namespace Brenvik::Util {

DirectoryRemovalQueue::DirectoryRemovalQueue() : m_context(std::make_unique<QObject>(nullptr)) {}

DirectoryRemovalQueue::~DirectoryRemovalQueue()
{
    // Goes first so that a posted Drain, which captured `this`, cannot run later.
    m_context.reset();
    Drain();
}

void DirectoryRemovalQueue::Add(std::unique_ptr<TemporaryDir> dir)
{
    if (!dir)
        return;
    Q_ASSERT(QThread::currentThread() == m_context->thread());
    m_dirs.push_back(std::move(dir));
    if (m_drainDue)
        return;
    m_drainDue = true;
    QMetaObject::invokeMethod(
        m_context.get(), [this] { Drain(); }, Qt::QueuedConnection);
}

void DirectoryRemovalQueue::Drain()
{
    // Cleared before any directory goes, so an Add from one of their destructors posts a new
    // Drain.
    m_drainDue = false;
    // Taken out first: a directory's destructor may run code that hands back another.
    std::vector<std::unique_ptr<TemporaryDir>> dirs;
    dirs.swap(m_dirs);
    dirs.clear();
}

} // namespace Brenvik::Util
