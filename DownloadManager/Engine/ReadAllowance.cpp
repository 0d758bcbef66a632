#include "DownloadManager/Engine/ReadAllowance.h"

#include <algorithm>
#include <utility>

namespace Brenvik::Util {

ReadAllowance::ReadAllowance() : m_own(std::make_unique<RateLimiter>()) {}

ReadAllowance::ReadAllowance(RateLimiter::Clock clock) : m_own(std::make_unique<RateLimiter>(0, std::move(clock))) {}

ReadAllowance::~ReadAllowance()
{
    if (m_shared)
        m_shared->Forget(this);
}

void ReadAllowance::Share(std::shared_ptr<RateLimiter> shared)
{
    if (m_shared)
        m_shared->Forget(this);
    m_shared = std::move(shared);
}

bool ReadAllowance::Limited() const
{
    return m_own->Rate() > 0 || (m_shared && m_shared->Rate() > 0);
}

qint64 ReadAllowance::EffectiveRate() const
{
    const qint64 own = m_own->Rate();
    const qint64 shared = m_shared ? m_shared->Rate() : 0;
    if (own == 0 || shared == 0)
        return std::max(own, shared);
    return std::min(own, shared);
}

qint64 ReadAllowance::Take(qint64 wanted)
{
    // Only this download takes from its own bucket, so looking first and taking after is exact;
    // the shared bucket is taken from in one step, since other downloads take from it meanwhile.
    qint64 granted = m_own->Available(wanted);
    if (granted > 0 && m_shared)
        granted = m_shared->Take(granted, this);
    if (granted <= 0)
        return 0;
    // The own limit may have been lowered since it was looked at: the shared bytes not used go back.
    const qint64 taken = m_own->Take(granted);
    if (taken < granted && m_shared)
        m_shared->Return(granted - taken);
    return taken;
}

std::chrono::milliseconds ReadAllowance::RetryAfter(qint64 wanted)
{
    // While its own limit holds it back, the download does not queue for the shared bytes: its
    // place would hold the others back for nothing.
    const std::chrono::milliseconds wait = m_own->RetryAfter(wanted);
    if (wait.count() > 0 || !m_shared)
        return wait;
    return m_shared->RetryAfter(wanted, this);
}

} // namespace Brenvik::Util
