/*
 * Keeps a line of state per download and shows them as a block redrawn in place on a terminal, or
 * as appended lines elsewhere. Add, Update and Finish only change that state; Render writes it
 * out. Update and Render must get their times from the same clock, since speed and intervals are
 * differences between them. WriteAbove removes the block so that other text can go out, and the
 * next Render draws it again below.
 */
#include "tools/ProgressPrinter.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace Brenvik::Fetch {

namespace {

constexpr qint64 kSpeedWindowMs = 3000;
constexpr qint64 kPlainIntervalMs = 2000;
constexpr int kMaxRunningLines = 20;
constexpr int kDefaultWidth = 80;

// Pads or cuts to exactly `width` characters so that columns line up: "abcdefghij" in 8 becomes
// "abcde...".
QString Fit(const QString& text, int width)
{
    if (width <= 0)
        return {};
    if (text.size() <= width)
        return text.leftJustified(width);
    if (width <= 3)
        return text.left(width);
    return text.left(width - 3) + QStringLiteral("...");
}

} // namespace

ProgressPrinter::ProgressPrinter(std::FILE* out, bool terminal, int terminalWidth)
    : m_out(out), m_terminal(terminal), m_terminalWidth(terminalWidth)
{
}

// Two decimals below 10, one from there on: 1536 gives "1.50 KiB", 20480 gives "20.0 KiB". Values
// past the last unit stay in TiB.
QString ProgressPrinter::FormatBytes(double bytes)
{
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    if (unit == 0)
        return QStringLiteral("%1 B").arg(static_cast<qint64>(bytes));
    return QStringLiteral("%1 %2").arg(bytes, 0, 'f', bytes < 10 ? 2 : 1).arg(QLatin1String(units[unit]));
}

ProgressPrinter::Line* ProgressPrinter::Find(const QUrl& url)
{
    const auto it = std::find_if(m_lines.begin(), m_lines.end(), [&](const Line& line) { return line.url == url; });
    return it == m_lines.end() ? nullptr : &*it;
}

// Add a URL only once: Find returns the first match, so a second line for it would never be
// updated or finished.
void ProgressPrinter::Add(const QUrl& url, const QString& name)
{
    Line line;
    line.url = url;
    line.name = name;
    m_lines.push_back(std::move(line));
}

void ProgressPrinter::Update(const QUrl& url, qint64 bytes, double fraction, qint64 nowMs)
{
    Line* line = Find(url);
    if (line == nullptr || line->finished)
        return;
    line->bytes = bytes;
    line->fraction = fraction;
    line->samples.emplace_back(nowMs, bytes);
    // Two samples stay even when older than the window, so a speed can still be computed when
    // updates come rarely.
    while (line->samples.size() > 2 && nowMs - line->samples.front().first > kSpeedWindowMs)
        line->samples.pop_front();
}

// The first finish wins; later finishes and updates of the line are ignored.
void ProgressPrinter::Finish(const QUrl& url, const QString& text)
{
    Line* line = Find(url);
    if (line == nullptr || line->finished)
        return;
    line->finished = true;
    line->finishText = text;
}

int ProgressPrinter::Width() const
{
    if (m_terminalWidth > 0)
        return m_terminalWidth;
    winsize size{};
    // Asked at each render, so a resized terminal is followed; when the query fails, the default
    // width applies.
    if (::ioctl(::fileno(m_out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return kDefaultWidth;
}

QString ProgressPrinter::ProgressText(const Line& line, qint64 nowMs, int width) const
{
    QString speed;
    if (line.samples.size() >= 2) {
        const auto& [firstMs, firstBytes] = line.samples.front();
        const auto& [lastMs, lastBytes] = line.samples.back();
        // Too short a span would give a wild speed, so none is shown. 4096 bytes over 2000 ms give
        // "2.00 KiB/s".
        if (lastMs - firstMs >= 200)
            speed = FormatBytes(double(lastBytes - firstBytes) * 1000.0 / double(lastMs - firstMs)) + QStringLiteral("/s");
    }
    const bool known = line.fraction > 0;
    // Rounded down, so 0.999 shows 99% and not 100%.
    const QString percent = known ? QStringLiteral("%1%").arg(std::min(100, int(std::floor(line.fraction * 100)))) : QString();
    const QString stats = QStringLiteral(" %1 %2 %3 ")
                              .arg(FormatBytes(double(line.bytes)), 10)
                              .arg(percent, 4)
                              .arg(speed, 12);
    // Keep one column free: writing the last column makes some terminals wrap early.
    const int usable = std::max(10, width - 1);
    // At width 80, usable is 79, the name gets 26 and the stats take 30, which leaves 21 for the
    // bar inside its two brackets.
    const int nameWidth = std::clamp(usable / 3, 8, 30);
    const int barWidth = std::min(30, usable - nameWidth - int(stats.size()) - 2);
    QString text = Fit(line.name, nameWidth) + stats;
    if (barWidth >= 5) {
        QString bar(barWidth, QLatin1Char(' '));
        if (known) {
            const int filled = std::clamp(int(line.fraction * barWidth), 0, barWidth);
            bar.replace(0, filled, QString(filled, QLatin1Char('#')));
        } else {
            // Size unknown: a marker that moves, so a running download still looks alive.
            const int span = barWidth - 3;
            // The marker goes right, then back. With a bar of 21, span is 18 and step runs from 0
            // to 35: step 20 puts the marker at 16, and the furthest start, 18, still fits its
            // three characters.
            const int step = int((nowMs / 150) % (2 * span));
            bar.replace(step < span ? step : 2 * span - step, 3, QStringLiteral("<=>"));
        }
        text += QLatin1Char('[') + bar + QLatin1Char(']');
    }
    return text.left(usable);
}

void ProgressPrinter::Write(const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_out);
    std::fflush(m_out);
}

void ProgressPrinter::Render(qint64 nowMs)
{
    const int width = Width();
    QString out;
    if (!m_terminal) {
        for (Line& line : m_lines) {
            if (line.finished && !line.finishWritten) {
                out += line.finishText + QLatin1Char('\n');
                // A running download gets a new line only when its byte count has changed and the
                // interval has passed, so a stalled one doesn't fill the log.
                line.finishWritten = true;
            } else if (!line.finished && line.bytes > 0 && line.bytes != line.plainWrittenBytes &&
                       (line.plainWrittenMs < 0 || nowMs - line.plainWrittenMs >= kPlainIntervalMs)) {
                out += ProgressText(line, nowMs, width).trimmed() + QLatin1Char('\n');
                line.plainWrittenMs = nowMs;
                line.plainWrittenBytes = line.bytes;
            }
        }
        if (!out.isEmpty())
            Write(out);
        return;
    }

    // The cursor rests at the start of the line below the running block: go up, rewrite the
    // lines of downloads that finished since (they scroll out of the block), then the block.
    if (m_drawnLines > 0)
        out += QStringLiteral("\x1b[%1A").arg(m_drawnLines);
    for (Line& line : m_lines) {
        if (line.finished && !line.finishWritten) {
            out += QStringLiteral("\r\x1b[2K") + line.finishText.left(std::max(10, width - 1)) + QLatin1Char('\n');
            line.finishWritten = true;
        }
    }
    int running = 0;
    int shown = 0;
    for (const Line& line : m_lines) {
        if (line.finished)
            continue;
        ++running;
        if (shown < kMaxRunningLines) {
            out += QStringLiteral("\r\x1b[2K") + ProgressText(line, nowMs, width) + QLatin1Char('\n');
            ++shown;
        }
    }
    // With 23 running downloads, 20 are drawn and this row says "... and 3 more"; it counts as
    // drawn too, making 21.
    if (running > shown) {
        out += QStringLiteral("\r\x1b[2K... and %1 more\n").arg(running - shown);
        ++shown;
    }
    // Clears rows left below when the block has become shorter.
    out += QStringLiteral("\x1b[J");
    // Only the block is counted: finished lines lie above it, and the next render must not move up
    // over them.
    m_drawnLines = shown;
    Write(out);
}

void ProgressPrinter::WriteAbove(std::FILE* stream, const QByteArray& text)
{
    if (m_terminal && m_drawnLines > 0) {
        // Write flushes the erase before the text goes out, which matters when `stream` is not
        // m_out but shows on the same terminal. Zero drawn lines keep the next Render from moving
        // up over the text.
        Write(QStringLiteral("\x1b[%1A\r\x1b[J").arg(m_drawnLines));
        m_drawnLines = 0;
    }
    std::fwrite(text.constData(), 1, size_t(text.size()), stream);
    std::fflush(stream);
}

} // namespace Brenvik::Fetch
