#include "tools/terminal/StderrLogSink.h"

#include "tools/terminal/SecretScrubber.h"
#include "tools/terminal/TextWidth.h"

#include <QString>

#include <cstdio>
#include <string>

namespace Brenvik::Fetch {

namespace {

bool g_verbose = false;

// The program's sources sit in tools/ and its rooms; everything else that logs is the library's.
bool IsProgramSource(const char* fullFilename, const char* baseFilename)
{
    const std::string path = fullFilename != nullptr ? fullFilename : "";
    const std::string base = baseFilename != nullptr ? baseFilename : "";
    for (const char* room : {"", "options/", "run/", "placement/", "cache/", "terminal/"}) {
        const std::string own = std::string("tools/") + room + base;
        if (path == own ||
            (path.size() > own.size() && path.compare(path.size() - own.size() - 1, std::string::npos, "/" + own) == 0))
            return true;
    }
    return false;
}

void WriteLine(const std::string& line)
{
    // One write per line, so lines from different threads do not interleave.
    // A log line may quote what a server sent: no control character reaches the terminal.
    const QByteArray printable = TextWidth::Printable(QString::fromStdString(SecretScrubber::Text(line))).toLocal8Bit();
    const std::string text = printable.toStdString() + '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace

void StderrLogSink::Install(const char* programName, bool verbose)
{
    g_verbose = verbose;
    google::InitGoogleLogging(programName);
    FLAGS_logtostderr = false;
    FLAGS_alsologtostderr = false;
    FLAGS_logtostdout = false;
    FLAGS_stderrthreshold = google::NUM_SEVERITIES; // glog's own stderr copy keeps passwords
    for (int severity = 0; severity < google::NUM_SEVERITIES; ++severity)
        google::SetLogDestination(severity, ""); // no log files anywhere
    FLAGS_minloglevel = verbose ? google::GLOG_INFO : google::GLOG_WARNING;
    FLAGS_v = verbose ? 30 : 0;
    static StderrLogSink sink; // lives until exit: glog may log from destructors of statics
    google::AddLogSink(&sink);
    qInstallMessageHandler(&StderrLogSink::QtMessage);
}

void StderrLogSink::send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename, int line,
                         const google::LogMessageTime&, const char* message, size_t messageLen)
{
    if (!g_verbose && !IsProgramSource(fullFilename, baseFilename))
        return;
    std::string text = "brenvik-fetch: [";
    text += google::GetLogSeverityName(severity)[0];
    text += ' ';
    text += baseFilename;
    text += ':';
    text += std::to_string(line);
    text += "] ";
    text.append(message, messageLen);
    WriteLine(text);
}

void StderrLogSink::QtMessage(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg || type == QtInfoMsg) {
        if (!g_verbose)
            return;
    }
    WriteLine("brenvik-fetch: [Qt] " + message.toStdString());
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace Brenvik::Fetch
