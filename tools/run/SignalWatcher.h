#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace Brenvik::Fetch {

// Turns SIGINT, SIGTERM and SIGHUP into the Qt signal Interrupted on the thread that created the watcher,
// through a self-pipe: the handler only writes one byte. The first signal of each kind is caught;
// a second one gets the default action, so a hung shutdown can still be killed with Ctrl-C.
// One per process, created and destroyed on the main thread; the destructor restores the defaults.
class SignalWatcher : public QObject {
    Q_OBJECT

public:
    explicit SignalWatcher(QObject* parent = nullptr);
    ~SignalWatcher() override;

    bool IsValid() const { return m_notifier != nullptr; }

signals:
    void Interrupted(int signalNumber);

private:
    void OnReadable();
    static void Handle(int signalNumber);

    int m_pipe[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> m_notifier; // watches m_pipe[0]; lives on this object's thread
};

} // namespace Brenvik::Fetch
