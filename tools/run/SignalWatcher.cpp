#include "tools/run/SignalWatcher.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace Brenvik::Fetch {

namespace {

// Written only before the handlers are installed and after they are removed.
volatile std::sig_atomic_t g_writeFd = -1;

// SIGHUP: a closed terminal must clean up as a Ctrl-C does.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

} // namespace

void SignalWatcher::Handle(int signalNumber)
{
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    if (g_writeFd >= 0) {
        // A full pipe already holds a wake-up; nothing to do about a failed write.
        [[maybe_unused]] const ssize_t written = ::write(g_writeFd, &byte, 1);
    }
    errno = savedErrno;
}

SignalWatcher::SignalWatcher(QObject* parent) : QObject(parent)
{
    if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_pipe[0] = m_pipe[1] = -1;
        return;
    }
    g_writeFd = m_pipe[1];
    m_notifier = std::make_unique<QSocketNotifier>(m_pipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &SignalWatcher::OnReadable);

    struct sigaction action {};
    action.sa_handler = &SignalWatcher::Handle;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int signalNumber : kSignals)
        ::sigaction(signalNumber, &action, nullptr);
}

SignalWatcher::~SignalWatcher()
{
    for (const int signalNumber : kSignals)
        std::signal(signalNumber, SIG_DFL);
    g_writeFd = -1;
    m_notifier.reset();
    for (const int fd : m_pipe) {
        if (fd >= 0)
            ::close(fd);
    }
}

void SignalWatcher::OnReadable()
{
    unsigned char bytes[16];
    ssize_t got;
    while ((got = ::read(m_pipe[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < got; ++i)
            emit Interrupted(bytes[i]);
    }
}

} // namespace Brenvik::Fetch
