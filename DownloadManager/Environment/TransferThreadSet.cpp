/*
 * Spreads downloads over a fixed set of transfer threads. Choose hashes a URL's origin to a home
 * thread, so that downloads from one server can share its managers and connections, and turns to
 * the least busy thread when the home's load is too far ahead.
 */
#include "DownloadManager/Environment/TransferThreadSet.h"

#include "DownloadManager/Environment/TransferThread.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>

namespace Brenvik::Util {

namespace {

// Part `index` of `total` divided among `parts`, the first ones taking the remainder.
int ShareOf(int total, int parts, int index)
{
    // A total of 10 among 4 parts gives 3, 3, 2, 2.
    return total <= 0 ? 0 : total / parts + (index < total % parts ? 1 : 0);
}

// The same origin gives the same thread in every process and on both Qt versions (FNV-1a).
std::uint32_t OriginHash(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    // Filling in the default port makes an https URL without a port hash like one that names 443.
    const int defaultPort = scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1;
    const QByteArray origin =
        scheme.toUtf8() + "://" + url.host().toLower().toUtf8() + ':' + QByteArray::number(url.port(defaultPort));
    std::uint32_t hash = 2166136261u;
    for (const char c : origin) {
        // The cast keeps bytes above 127 from sign-extending where char is signed, which would
        // change the hash.
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

} // namespace

TransferThreadSet::TransferThreadSet(int threads, int downloadsPerNetworkManager, int idleNetworkManagers,
                                     int idleLingerMs, int writerThreads, int spillOver,
                                     std::optional<ProxySettings> proxy, const QStringList& extraCaCertificates)
    : m_spillOver(std::max(1, spillOver))
{
    const int count = std::max(1, threads);
    // Idle managers may come to 0 for a thread, but writer threads never do: 2 writers among 4
    // threads become 1 each, 4 in all.
    for (int i = 0; i < count; ++i)
        m_threads.push_back(std::make_shared<TransferThread>(downloadsPerNetworkManager,
                                                             ShareOf(idleNetworkManagers, count, i), idleLingerMs,
                                                             std::max(1, ShareOf(writerThreads, count, i)), proxy,
                                                             extraCaCertificates));
}

std::shared_ptr<TransferThread> TransferThreadSet::Choose(const QUrl& url) const
{
    const auto leastBusy = std::min_element(m_threads.begin(), m_threads.end(),
                                            [](const auto& a, const auto& b) { return a->Load() < b->Load(); });
    if (url.isEmpty())
        return *leastBusy;
    const std::shared_ptr<TransferThread>& home = m_threads[OriginHash(url) % m_threads.size()];
    // With a spill-over of 3 and a least load of 2, a home at 4 is kept and one at 5 is passed
    // over.
    return home->Load() - (*leastBusy)->Load() >= m_spillOver ? *leastBusy : home;
}

int TransferThreadSet::NetworkManagerCount() const
{
    int count = 0;
    for (const auto& thread : m_threads)
        count += thread->NetworkManagerCount();
    return count;
}

int TransferThreadSet::WriterThreadsStarted() const
{
    int count = 0;
    for (const auto& thread : m_threads)
        count += thread->WriterThreadsStarted();
    return count;
}

} // namespace Brenvik::Util
