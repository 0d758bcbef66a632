#include "DownloadManager/LogBridge.h"

#include <QByteArray>
#include <QMessageLogger>

#include <glog/logging.h>

#include <cstring>
#include <mutex>

namespace Brenvik::Util {

Q_LOGGING_CATEGORY(brenvikDownload, "brenvik.download")

namespace {

// Whether a line comes from the library's own sources rather than from the host's.
bool IsLibraryFile(const char* fullFilename)
{
    return fullFilename && std::strstr(fullFilename, "DownloadManager/") != nullptr;
}

// glog calls it on the thread that writes the line, under glog's own sink lock.
class QtLogSink : public google::LogSink {
public:
    using google::LogSink::send;
    void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename, int line,
              const google::LogMessageTime& /*time*/, const char* message, size_t messageLen) override
    {
        if (!IsLibraryFile(fullFilename))
            return;
        const QByteArray text(message, int(messageLen));
        QMessageLogger logger(baseFilename, line, nullptr, brenvikDownload().categoryName());
        switch (severity) {
        case google::GLOG_INFO:
            if (brenvikDownload().isInfoEnabled())
                logger.info("%s", text.constData());
            break;
        case google::GLOG_WARNING:
            if (brenvikDownload().isWarningEnabled())
                logger.warning("%s", text.constData());
            break;
        default:
            if (brenvikDownload().isCriticalEnabled())
                logger.critical("%s", text.constData());
            break;
        }
    }
};

} // namespace

const QLoggingCategory& DownloadLogCategory()
{
    return brenvikDownload();
}

void InstallQtLogBridge()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (!google::IsGoogleLoggingInitialized()) {
            google::InitGoogleLogging("brenvik");
            FLAGS_logtostderr = false;
            FLAGS_alsologtostderr = false;
            FLAGS_stderrthreshold = google::GLOG_FATAL;
            for (google::LogSeverity severity = google::GLOG_INFO; severity < google::NUM_SEVERITIES; ++severity)
                google::SetLogDestination(severity, "");
        }
        static QtLogSink sink; // lives to the end of the process, as glog's sink list may
        google::AddLogSink(&sink);
    });
}

} // namespace Brenvik::Util
