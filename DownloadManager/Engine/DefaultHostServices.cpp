#include "DownloadManager/Engine/DefaultHostServices.h"

#include <QCoreApplication>
#include <QtGlobal>
#if QT_VERSION >= QT_VERSION_CHECK(6, 1, 0)
#include <QNetworkInformation>
#endif

#include <string>

namespace Brenvik::Util {

namespace {

// Asks the platform's network information when a backend could be loaded; connected otherwise,
// and while the backend does not know.
class PlatformConnectionChecker : public Brenvik::App::IInternetConnectionChecker {
public:
    PlatformConnectionChecker()
    {
#if QT_VERSION >= QT_VERSION_CHECK(6, 1, 0)
        if (QCoreApplication::instance() && QNetworkInformation::load(QNetworkInformation::Feature::Reachability))
            m_information = QNetworkInformation::instance();
#endif
    }

    bool IsConnected() const override
    {
#if QT_VERSION >= QT_VERSION_CHECK(6, 1, 0)
        if (m_information)
            return m_information->reachability() != QNetworkInformation::Reachability::Disconnected;
#endif
        return true;
    }

    std::chrono::milliseconds GetCheckInterval() const override { return std::chrono::milliseconds(1000); }

private:
#if QT_VERSION >= QT_VERSION_CHECK(6, 1, 0)
    // Qt's one instance for the application; it lives until the application goes.
    const QNetworkInformation* m_information = nullptr;
#endif
};

class LibraryCustomizationManager : public Brenvik::App::ICustomizationManager {
public:
    std::pair<std::string, std::string> GetUserAgent() const override
    {
        return {std::string(), std::string("BrenvikDownloadManager/1.0")};
    }
};

} // namespace

std::shared_ptr<Brenvik::App::IInternetConnectionChecker> MakeDefaultConnectionChecker()
{
    return std::make_shared<PlatformConnectionChecker>();
}

std::shared_ptr<Brenvik::App::ICustomizationManager> MakeDefaultCustomizationManager()
{
    return std::make_shared<LibraryCustomizationManager>();
}

} // namespace Brenvik::Util
