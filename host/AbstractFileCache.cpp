#include "host/AbstractFileCache.h"

#include <QByteArray>
#include <QCryptographicHash>

namespace Brenvik::Core {

AbstractFileCache::~AbstractFileCache() = default;

std::string AbstractFileCache::MakeCacheKey(const std::string& text)
{
    const QByteArray digest = QCryptographicHash::hash(
        QByteArray::fromRawData(text.data(), static_cast<int>(text.size())), QCryptographicHash::Sha256);
    return digest.toHex().toStdString();
}

} // namespace Brenvik::Core
