#include "DownloadManager/Engine/AttemptTimers.h"

#include "DownloadManager/Engine/ReplyInfo.h"

#include <algorithm>
#include <utility>

namespace Brenvik::Util {

using ReplyInfo::Reason;

AttemptTimers::AttemptTimers(QObject& context, std::shared_ptr<Brenvik::App::IInternetConnectionChecker> checker,
                             Callbacks callbacks)
    : m_checker(std::move(checker)), m_callbacks(std::move(callbacks))
{
    m_connect.setSingleShot(true);
    m_stall.setSingleShot(true);
    m_check.setSingleShot(true);
    QObject::connect(&m_connect, &QTimer::timeout, &context, [this] {
        m_callbacks.timedOut(Reason(DownloadReason::Category::TimedOut, 0,
                                    QStringLiteral("no answer within %1 s").arg(m_connectMs / 1000.0)));
    });
    QObject::connect(&m_stall, &QTimer::timeout, &context, [this] { OnStall(); });
    QObject::connect(&m_check, &QTimer::timeout, &context, [this] { OnCheck(); });
}

void AttemptTimers::SetLimits(int connectMs, int stallMs)
{
    m_connectMs = std::max(0, connectMs);
    m_stallMs = std::max(0, stallMs);
}

void AttemptTimers::RequestSent()
{
    m_stall.stop();
    m_connect.stop();
    if (m_connectMs > 0)
        m_connect.start(m_connectMs);
    else if (m_stallMs > 0)
        m_stall.start(m_stallMs);
    m_check.start(static_cast<int>(m_checker->GetCheckInterval().count()));
}

void AttemptTimers::BytesCame()
{
    if (m_stallMs > 0)
        m_stall.start(m_stallMs);
}

void AttemptTimers::StopLimits()
{
    m_connect.stop();
    m_stall.stop();
}

void AttemptTimers::StopAll()
{
    StopLimits();
    m_check.stop();
}

void AttemptTimers::OnStall()
{
    if (!m_callbacks.running())
        return;
    // Bytes held back for a slow disk keep the network waiting: that is our wait, not its.
    if (m_callbacks.heldBack()) {
        m_stall.start(m_stallMs);
        return;
    }
    m_callbacks.timedOut(Reason(DownloadReason::Category::Stalled, m_callbacks.status(),
                                QStringLiteral("no data for %1 s").arg(m_stallMs / 1000.0)));
}

void AttemptTimers::OnCheck()
{
    if (!m_callbacks.running())
        return;
    if (m_checker->IsConnected()) {
        m_check.start(static_cast<int>(m_checker->GetCheckInterval().count()));
        return;
    }
    if (m_callbacks.offline)
        m_callbacks.offline();
}

} // namespace Brenvik::Util
