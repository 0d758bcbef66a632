#pragma once

#include "DownloadManager/DownloadReason.h"
#include "DownloadManager/IDownloadObserver.h"
#include "DownloadManager/IDownloader.h"

#include <QUrl>

#include <any>
#include <functional>
#include <utility>
#include <vector>

namespace Brenvik::Test {

// Keeps every report a downloader makes, in order, and lets a test act inside one. Owned by the
// test and told only on the downloader's thread (the test's).
class RecordingObserver : public Brenvik::Util::IDownloadObserver {
public:
    struct Report {
        Event event;
        QUrl url;
        double fraction = 0;                       // progress reports
        Brenvik::Util::IDownloader::Result result; // finish reports
        Brenvik::Util::DownloadReason reason;      // finish reports, when reasonOfFinish is set
    };

    void Update(Event event, const std::any& value) override
    {
        Report report{event, {}, 0, {}, {}};
        if (event == ProgressEvent) {
            const auto& p = std::any_cast<const std::pair<QUrl, double>&>(value);
            report.url = p.first;
            report.fraction = p.second;
        } else {
            const auto& p = std::any_cast<const std::pair<QUrl, Brenvik::Util::IDownloader::Result>&>(value);
            report.url = p.first;
            report.result = p.second;
            if (reasonOfFinish)
                report.reason = reasonOfFinish();
        }
        reports.push_back(report);
        if (onReport)
            onReport(report);
    }

    std::vector<Report> Finishes() const
    {
        std::vector<Report> out;
        for (const Report& r : reports)
            if (r.event == FinishEvent)
                out.push_back(r);
        return out;
    }
    std::vector<double> Fractions() const
    {
        std::vector<double> out;
        for (const Report& r : reports)
            if (r.event == ProgressEvent)
                out.push_back(r.fraction);
        return out;
    }

    std::vector<Report> reports;
    std::function<void(const Report&)> onReport; // called after the report is kept
    // Asked inside each finish report, as a host asks the downloader's reason while it handles one.
    std::function<Brenvik::Util::DownloadReason()> reasonOfFinish;
};

} // namespace Brenvik::Test
