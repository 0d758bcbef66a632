#pragma once

#include "DownloadManager/ProxySettings.h"

#include <optional>

class QNetworkAccessManager;

namespace Brenvik::Util {

// The proxy that the network managers of one pool are given: a host's explicit settings, or the
// environment's as read when the pool was made, falling back to Qt's application proxy where the
// environment names none. A plain value; any thread (each manager gets a factory of its own).
class ManagerProxy {
public:
    // Nullopt: the environment's, read now.
    explicit ManagerProxy(std::optional<ProxySettings> chosen = std::nullopt);

    // Gives `manager` a proxy factory answering as above; call before its first request.
    void ApplyTo(QNetworkAccessManager& manager) const;

private:
    std::optional<ProxySettings> m_chosen;
    ProxySettings m_environment; // used when m_chosen is unset
};

} // namespace Brenvik::Util
