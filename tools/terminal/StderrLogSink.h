#pragma once

#include <glog/logging.h>

#include <QtGlobal>

namespace Brenvik::Fetch {

// Writes glog lines, and Qt's own messages, to standard error with every password removed.
// glog itself is set to write neither files nor standard error, so this is the only way out.
// Install once on the main thread; glog calls `send` on whichever thread logs.
class StderrLogSink : public google::LogSink {
public:
    // `verbose`: every line, the library's included, down to INFO and verbosity 30. Otherwise only
    // the program's own warnings and errors: what the library logs is for -v, and the program
    // tells the user itself why a download failed.
    static void Install(const char* programName, bool verbose);

    void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename, int line,
              const google::LogMessageTime& time, const char* message, size_t messageLen) override;

private:
    static void QtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message);
};

} // namespace Brenvik::Fetch
