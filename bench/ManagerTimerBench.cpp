// How late a 10 ms timer on the manager's thread fires while one URL downloads through
// DownloadManager. A desktop host runs its user interface on that thread, so a large transfer
// must not hold the event loop for long stretches.
//
// Usage: ManagerTimerBench URL
// Prints one JSON line on standard output; bench/run-bench.py runs it against its nginx.
#include "DownloadManager/DownloadManager.h"
#include "host/ICustomizationManager.h"
#include "host/IInternetConnectionChecker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUrl>

#include <glog/logging.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;

class AlwaysConnected : public Brenvik::App::IInternetConnectionChecker {
public:
    bool IsConnected() const override { return true; }
    std::chrono::milliseconds GetCheckInterval() const override { return 1000ms; }
};

class FixedUserAgent : public Brenvik::App::ICustomizationManager {
public:
    std::pair<std::string, std::string> GetUserAgent() const override { return {"", "ManagerTimerBench"}; }
};

constexpr qint64 kTickNs = 10'000'000;

// Records how much later than its interval each tick of a 10 ms precise timer arrives.
// Lives on the main thread; no locking.
class TickRecorder {
public:
    explicit TickRecorder(QObject* context)
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, context, [this] { Tick(); });
    }

    void Start()
    {
        m_lateNs.clear();
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }
    void Stop() { m_timer.stop(); }

    std::size_t Ticks() const { return m_lateNs.size(); }
    double WorstMs() const { return m_lateNs.empty() ? 0 : *std::max_element(m_lateNs.begin(), m_lateNs.end()) / 1e6; }
    double QuantileMs(double q) const
    {
        if (m_lateNs.empty())
            return 0;
        std::vector<qint64> sorted = m_lateNs;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))] / 1e6;
    }

private:
    void Tick()
    {
        const qint64 now = m_clock.nsecsElapsed();
        m_lateNs.push_back(std::max<qint64>(0, now - m_last - kTickNs));
        m_last = now;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    std::vector<qint64> m_lateNs;
};

} // namespace

int main(int argc, char** argv)
{
    google::InitGoogleLogging(argv[0]);
    FLAGS_logtostderr = true;
    FLAGS_minloglevel = google::GLOG_WARNING;
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    const QUrl url = QUrl::fromUserInput(QString::fromLocal8Bit(argv[1]));

    auto manager = std::make_unique<Brenvik::Util::DownloadManager>(std::make_shared<AlwaysConnected>(),
                                                                    std::make_shared<FixedUserAgent>());
    TickRecorder ticks(&app);

    // The idle figure shows what the machine itself adds, so that the loaded one can be read.
    ticks.Start();
    QTimer::singleShot(1000, &app, [&] { app.quit(); });
    app.exec();
    ticks.Stop();
    const double idleWorst = ticks.WorstMs();

    int finishCode = -1;
    qint64 fileSize = -1;
    QElapsedTimer downloadClock;
    QObject::connect(manager.get(), &Brenvik::Util::DownloadManager::DownloadComplete, &app,
                     [&](int code, const QUrl& finished, const QString& filename) {
                         if (finished != url)
                             return;
                         finishCode = code;
                         fileSize = QFileInfo(filename).size();
                         app.quit();
                     });
    // A download that never ends must not hang the benchmark run.
    QTimer::singleShot(10 * 60 * 1000, &app, [&] { app.quit(); });
    ticks.Start();
    downloadClock.start();
    manager->Download(url);
    app.exec();
    const double seconds = downloadClock.nsecsElapsed() / 1e9;
    ticks.Stop();
    manager.reset(); // deletes the downloaded file with its temporary directory

    QJsonObject result{{"url", url.toString(QUrl::RemovePassword)},
                       {"finishCode", finishCode},
                       {"bytes", fileSize},
                       {"downloadSeconds", seconds},
                       {"ticks", static_cast<qint64>(ticks.Ticks())},
                       {"worstLatenessMs", ticks.WorstMs()},
                       {"p99LatenessMs", ticks.QuantileMs(0.99)},
                       {"medianLatenessMs", ticks.QuantileMs(0.5)},
                       {"idleWorstLatenessMs", idleWorst}};
    std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    return finishCode == 0 ? 0 : 1;
}
