/*
 * Registers itself with glog on construction and stores a copy of each line that send receives.
 * The searching methods work on a snapshot taken by Lines, so the mutex is held only for the copy
 * and logging threads are not kept waiting during a search.
 */
#include "tests/support/LogCapture.h"

#include <utility>

namespace Brenvik::Test {

LogCapture::LogCapture()
{
    google::AddLogSink(this);
}

LogCapture::LogCapture(std::function<void(const Line&)> onLine) : m_onLine(std::move(onLine))
{
    // Registered only after the members are set up, because another thread may call send at once.
    google::AddLogSink(this);
}

LogCapture::~LogCapture()
{
    google::RemoveLogSink(this);
}

void LogCapture::send(google::LogSeverity severity, const char*, const char* baseFilename, int line,
                      const google::LogMessageTime&, const char* message, size_t messageLen)
{
    const Line entry{severity, baseFilename, line, std::string(message, messageLen)};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(entry);
    }
    // The line is already stored and the mutex released, so the callback can call Lines or Count
    // without a deadlock.
    if (m_onLine)
        m_onLine(entry);
}

std::vector<LogCapture::Line> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<std::string> LogCapture::Texts() const
{
    std::vector<std::string> texts;
    for (const Line& line : Lines())
        texts.push_back(line.text);
    return texts;
}

int LogCapture::Count(google::LogSeverity severity, const std::string& text) const
{
    int n = 0;
    for (const Line& line : Lines())
        n += line.severity == severity && line.text == text;
    return n;
}

int LogCapture::CountPrefix(google::LogSeverity severity, const std::string& prefix) const
{
    int n = 0;
    // A text shorter than the prefix compares unequal, and an empty prefix counts every line of
    // that severity.
    for (const Line& line : Lines())
        n += line.severity == severity && line.text.compare(0, prefix.size(), prefix) == 0;
    return n;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

} // namespace Brenvik::Test
