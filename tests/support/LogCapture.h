#pragma once

#include <glog/logging.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Brenvik::Test {

// Records every glog line written while it exists, from any thread, so a test can assert exact
// texts and severities. Install one per test; lines are kept in the order glog delivered them.
// `onLine`, when given, sees each line as it comes, on the logging thread, outside the lock.
class LogCapture : public google::LogSink {
public:
    struct Line {
        google::LogSeverity severity;
        std::string file; // base name of the source file, e.g. "DownloadManager.cpp"
        int line;
        std::string text;
    };

    LogCapture();
    explicit LogCapture(std::function<void(const Line&)> onLine);
    ~LogCapture() override;

    void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename, int line,
              const google::LogMessageTime& time, const char* message, size_t messageLen) override;

    std::vector<Line> Lines() const;
    std::vector<std::string> Texts() const;
    // Lines of one severity whose text equals `text` / starts with `prefix`.
    int Count(google::LogSeverity severity, const std::string& text) const;
    int CountPrefix(google::LogSeverity severity, const std::string& prefix) const;
    bool Contains(google::LogSeverity severity, const std::string& text) const { return Count(severity, text) > 0; }
    void Clear();

private:
    mutable std::mutex m_mutex; // guards m_lines; glog calls send() on the logging thread
    std::vector<Line> m_lines;
    const std::function<void(const Line&)> m_onLine;
};

} // namespace Brenvik::Test
