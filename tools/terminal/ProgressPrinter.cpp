/*
 * Keeps a record for each added download and draws progress from these records: on a terminal as a
 * block rewritten in place, elsewhere as plain lines appended now and then. Add, Update, SetState
 * and Finish only change records; output happens in Render, WriteSummary and WriteAbove.
 * m_drawnLines links the terminal calls: it says how many rows the cursor stands below the top of
 * the block, so whatever writes there must clear the block first and keep the count right. The
 * caller supplies the clock, and the summary prints its value as the elapsed time, so it has to
 * start at zero with the run.
 */
#include "tools/terminal/ProgressPrinter.h"

#include "tools/terminal/TextWidth.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace Brenvik::Fetch {

namespace {

// Longer makes the speed steadier but slower to follow a change.
constexpr qint64 kSpeedWindowMs = 3000;
constexpr qint64 kPlainIntervalMs = 2000;
constexpr int kMaxRunningLines = 20;
constexpr int kDefaultWidth = 80;
constexpr int kDefaultRows = 24;

// Field widths of a running line on a terminal, in columns. Every field is drawn whole or not
// at all; only the name is shortened.
constexpr int kBytesColumns = 10;  // "1023.9 MiB"
constexpr int kPercentColumns = 4; // "100%"
constexpr int kSpeedColumns = 12;  // "1023.9 KiB/s"
constexpr int kMinNameColumns = 8;
constexpr int kMinBarColumns = 10;
constexpr int kMaxBarColumns = 30;

// Gives exactly `width` characters, padded or cut: "archive.tar.gz" at 10 becomes "archive...". It
// counts characters, not terminal columns, so only the plain output uses it.
QString FitChars(const QString& text, int width)
{
    if (width <= 0)
        return {};
    if (text.size() <= width)
        return text.leftJustified(width);
    if (width <= 3)
        return text.left(width);
    return text.left(width - 3) + QStringLiteral("...");
}

// Bytes a second over the samples' span, or -1 while the span is too short to say.
template <typename Samples>
double Speed(const Samples& samples)
{
    if (samples.size() < 2)
        return -1;
    const auto& [firstMs, firstBytes] = samples.front();
    const auto& [lastMs, lastBytes] = samples.back();
    // Over a very short span a single chunk would show as a huge speed.
    if (lastMs - firstMs < 200)
        return -1;
    // 3,000,000 bytes more over 3000 ms give 1,000,000 a second. The count can fall when a file
    // starts again; that shows as 0, because a negative result means "unknown" to the callers.
    return std::max(0.0, double(lastBytes - firstBytes) * 1000.0 / double(lastMs - firstMs));
}

template <typename Samples>
void AddSample(Samples* samples, qint64 nowMs, qint64 bytes)
{
    samples->emplace_back(nowMs, bytes);
    // Two samples stay whatever their age, so a download that reports rarely still has a speed.
    // With samples at 0, 2000 and 5000 ms, the one at 0 goes and the other two remain.
    while (samples->size() > 2 && nowMs - samples->front().first > kSpeedWindowMs)
        samples->pop_front();
}

QString SpeedText(double speed)
{
    return speed < 0 ? QString() : ProgressPrinter::FormatBytes(speed) + QStringLiteral("/s");
}

QString PercentText(double fraction)
{
    // Rounded down, so 99.9% does not show as 100%. A fraction of 0 or less means the size is
    // unknown and gives no text, while 0.004 gives "0%".
    return fraction > 0 ? QStringLiteral("%1%").arg(std::min(100, int(std::floor(fraction * 100)))) : QString();
}

// `width` is the inside; the brackets add two columns. It must be above 3, or the marker below has
// no room to move and the remainder would divide by zero. The callers pass at least 5 and 10.
QString Bar(double fraction, int width, qint64 nowMs)
{
    QString bar(width, QLatin1Char(' '));
    if (fraction > 0) {
        const int filled = std::clamp(int(fraction * width), 0, width);
        bar.replace(0, filled, QString(filled, QLatin1Char('#')));
    } else {
        // Size unknown: a marker that moves, so a running download still looks alive.
        const int span = width - 3;
        // The step runs out and back, one place every 150 ms. At width 10 the span is 7 and steps
        // go from 0 to 13; step 9 is on the way back, at place 14 - 9 = 5.
        const int step = int((nowMs / 150) % (2 * span));
        bar.replace(step < span ? step : 2 * span - step, 3, QStringLiteral("<=>"));
    }
    return QLatin1Char('[') + bar + QLatin1Char(']');
}

} // namespace

ProgressPrinter::ProgressPrinter(std::FILE* out, bool terminal, int terminalWidth, int terminalRows)
    : m_out(out), m_terminal(terminal), m_terminalWidth(terminalWidth), m_terminalRows(terminalRows)
{}

QString ProgressPrinter::FormatBytes(double bytes)
{
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // Stops at TiB, the last unit, however large the number.
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    if (unit == 0)
        return QStringLiteral("%1 B").arg(static_cast<qint64>(bytes));
    // Two decimals below 10, else one: 1536 bytes give "1.50 KiB" and 10240 give "10.0 KiB".
    return QStringLiteral("%1 %2").arg(bytes, 0, 'f', bytes < 10 ? 2 : 1).arg(QLatin1String(units[unit]));
}

QString ProgressPrinter::FormatDuration(qint64 seconds)
{
    // A negative duration counts as zero. 65 gives "1:05" and 3725 gives "1:02:05"; the hours
    // appear only when there are some.
    seconds = std::max<qint64>(0, seconds);
    const qint64 hours = seconds / 3600;
    const qint64 minutes = seconds / 60 % 60;
    const QString tail = QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
    if (hours > 0)
        return QStringLiteral("%1:%2:%3").arg(hours).arg(minutes, 2, 10, QLatin1Char('0')).arg(tail);
    return QStringLiteral("%1:%2").arg(minutes).arg(tail);
}

// The map holds positions, not pointers, so they stay right when m_lines grows; removing or
// reordering lines would break them. The pointer returned is meant for use within one call.
ProgressPrinter::Line* ProgressPrinter::Find(const QUrl& url)
{
    // Looked up for every download at every redraw: a scan would grow with the square of the URLs.
    const auto it = m_lineOf.constFind(url);
    return it == m_lineOf.constEnd() ? nullptr : &m_lines[*it];
}

void ProgressPrinter::Add(const QUrl& url, const QString& name)
{
    Line line;
    line.url = url;
    line.name = name;
    if (!m_lineOf.contains(url))
        m_lineOf.insert(url, m_lines.size());
    m_lines.push_back(std::move(line));
}

void ProgressPrinter::Update(const QUrl& url, qint64 bytes, double fraction, qint64 nowMs)
{
    Line* line = Find(url);
    // A report that arrives after Finish is ignored, so it cannot alter the final figures.
    if (line == nullptr || line->finished)
        return;
    line->bytes = bytes;
    line->fraction = fraction;
    AddSample(&line->samples, nowMs, bytes);
}

// `key` tells the plain output when a state is new. A text that keeps changing, such as a
// countdown, can pass the same key each time and is then written once, while the terminal shows
// each text.
void ProgressPrinter::SetState(const QUrl& url, const QString& state, const QString& key)
{
    Line* line = Find(url);
    if (line == nullptr || line->finished)
        return;
    line->state = state;
    line->stateKey = key.isEmpty() ? state : key;
}

void ProgressPrinter::Finish(const QUrl& url, const QString& text, Ending ending, qint64 bytes)
{
    Line* line = Find(url);
    if (line == nullptr || line->finished)
        return;
    line->finished = true;
    line->ending = ending;
    line->finishText = TextWidth::Printable(text); // plain output writes it too, not only the block
    // A negative count means the caller has none, and the last one reported stays.
    if (bytes >= 0)
        line->bytes = bytes;
}

int ProgressPrinter::Width() const
{
    // A width given to the constructor wins. Otherwise the terminal is asked at each call, so a
    // resize takes effect at the next redraw; the default serves when the query fails or reports
    // zero.
    if (m_terminalWidth > 0)
        return m_terminalWidth;
    winsize size{};
    if (::ioctl(::fileno(m_out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return kDefaultWidth;
}

int ProgressPrinter::Rows() const
{
    if (m_terminalRows > 0)
        return m_terminalRows;
    winsize size{};
    if (::ioctl(::fileno(m_out), TIOCGWINSZ, &size) == 0 && size.ws_row > 0)
        return size.ws_row;
    return kDefaultRows;
}

QString ProgressPrinter::PlainText(const Line& line, qint64 nowMs, int width) const
{
    const QString stats = QStringLiteral(" %1 %2 %3 ")
                              .arg(FormatBytes(double(line.bytes)), 10)
                              .arg(PercentText(line.fraction), 4)
                              .arg(SpeedText(Speed(line.samples)), 12);
    // Keep one column free: writing the last column makes some terminals wrap early.
    const int usable = std::max(10, width - 1);
    const int nameWidth = std::clamp(usable / 3, 8, 30);
    // The 2 is for the brackets. At width 80, 79 columns are usable: 26 for the name, 30 for the
    // figures and 21 + 2 for the bar.
    const int barWidth = std::min(30, usable - nameWidth - int(stats.size()) - 2);
    QString text = FitChars(line.name, nameWidth) + stats;
    if (barWidth >= 5)
        text += Bar(line.fraction, barWidth, nowMs);
    return text.left(usable);
}

// Picks one layout for all running rows, so that their columns line up. The widest running name
// and whether any size is known decide it, so it can change as downloads finish.
ProgressPrinter::Layout ProgressPrinter::LayoutFor(int usable) const
{
    int longestName = 1;
    bool anySize = false;
    for (const Line& line : m_lines) {
        if (line.finished)
            continue;
        longestName = std::max(longestName, TextWidth::Columns(TextWidth::Printable(line.name)));
        anySize = anySize || line.fraction > 0;
    }
    // Names shorter than the minimum need only their own width.
    const int minName = std::min(longestName, kMinNameColumns);

    // From the fullest line to the leanest: the bar goes first, then the percentage, then the
    // bytes. The speed stays while there is room for it at all.
    struct Choice {
        bool bytes;
        bool percent;
        bool bar;
    };
    const Choice choices[] = {
        {true, true, true}, {true, true, false}, {true, false, false}, {false, true, false}, {false, false, false}};
    for (const Choice& choice : choices) {
        Layout layout;
        layout.bytes = choice.bytes;
        layout.percent = choice.percent && anySize;
        layout.speed = true;
        if (choice.percent && !anySize && !choice.bytes)
            continue; // no percentage to show: the bytes are the only progress there is
        // Each field is counted with the space before it; the name comes first and has none. With
        // 79 columns and all fields, 1 + 12 + 11 + 5 + 13 = 42 are fixed, which leaves 37 for the
        // name.
        int fixed = 1 + kSpeedColumns;
        if (layout.bytes)
            fixed += 1 + kBytesColumns;
        if (layout.percent)
            fixed += 1 + kPercentColumns;
        if (choice.bar)
            fixed += 1 + 2 + kMinBarColumns;
        if (usable - fixed < minName)
            continue;
        layout.name = std::min(longestName, usable - fixed);
        // The bar takes what the name leaves: of 37 columns a name of 20 uses 20, and the bar
        // grows from 10 to 27. The row is then exactly 79 wide.
        if (choice.bar)
            layout.bar = std::min(kMaxBarColumns, kMinBarColumns + usable - fixed - layout.name);
        return layout;
    }
    Layout layout;
    // Too narrow for the speed beside a name of the minimum width: the speed stays and the name
    // gets the rest, 2 of 15 columns. Below 12 columns only the name is left.
    if (usable >= kSpeedColumns) {
        layout.speed = true;
        layout.name = std::max(0, usable - kSpeedColumns - 1);
    } else {
        layout.name = usable;
    }
    return layout;
}

QString ProgressPrinter::TerminalText(const Line& line, const Layout& layout, qint64 nowMs) const
{
    if (!line.state.isEmpty()) {
        // The name as wide as the other rows' names, when the state leaves room for it.
        const int usable = std::max(1, Width() - 1);
        const QString state = TextWidth::Printable(line.state);
        // The state has the first claim on the row. The name gets what remains after it and a
        // space, and is left out when nothing remains.
        const int nameColumns = std::max(0, std::min(layout.name, usable - TextWidth::Columns(state) - 1));
        if (nameColumns == 0)
            return TextWidth::CutMiddle(state, usable);
        return TextWidth::PadRight(TextWidth::CutMiddle(TextWidth::Printable(line.name), nameColumns), nameColumns) +
               QLatin1Char(' ') + TextWidth::CutMiddle(state, usable - nameColumns - 1);
    }
    QStringList fields;
    if (layout.name > 0)
        fields << TextWidth::PadRight(TextWidth::CutMiddle(TextWidth::Printable(line.name), layout.name), layout.name);
    if (layout.bytes)
        fields << TextWidth::PadLeft(FormatBytes(double(line.bytes)), kBytesColumns);
    if (layout.percent)
        fields << TextWidth::PadLeft(PercentText(line.fraction), kPercentColumns);
    if (layout.speed)
        fields << TextWidth::PadLeft(SpeedText(Speed(line.samples)), kSpeedColumns);
    if (layout.bar > 0)
        fields << Bar(line.fraction, layout.bar, nowMs);
    return fields.join(QLatin1Char(' '));
}

QString ProgressPrinter::OverallText(int usable) const
{
    int finished = 0;
    int failed = 0;
    qint64 bytes = 0;
    double remaining = 0;
    bool sizesKnown = true;
    for (const Line& line : m_lines) {
        bytes += line.bytes;
        if (line.finished) {
            ++finished;
            failed += line.ending == Ending::Ok ? 0 : 1;
        } else if (line.fraction > 0 && line.fraction <= 1) {
            // The size is not stored but follows from bytes and fraction: 30 MiB at 0.25 leave 30
            // * 0.75 / 0.25 = 90 MiB, so the total reads 120 MiB.
            remaining += double(line.bytes) * (1 - line.fraction) / line.fraction;
        } else {
            // One running download of unknown size is enough to drop the total and the ETA, as
            // both would be too low.
            sizesKnown = false;
        }
    }
    const double speed = Speed(m_overallSamples);

    QString files = QStringLiteral("%1/%2 files").arg(finished).arg(m_lines.size());
    if (failed > 0)
        files += QStringLiteral(", %1 failed").arg(failed);
    const QString received = FormatBytes(double(bytes));
    const QString ofTotal =
        sizesKnown ? QStringLiteral(" of %1").arg(FormatBytes(double(bytes) + remaining)) : QString();
    const QString speedText = speed < 0 ? QString() : QStringLiteral("  ") + SpeedText(speed);
    // 90 MiB at 2 MiB a second give "ETA 0:45". Rounding up keeps "0:00" away while bytes are
    // still to come.
    const QString eta = sizesKnown && speed > 0
                            ? QStringLiteral("  ETA %1").arg(FormatDuration(qint64(std::ceil(remaining / speed))))
                            : QString();
    // The richest text that fits; what goes first is the least needed.
    const QString candidates[] = {
        QStringLiteral("Total  ") + files + QStringLiteral("  ") + received + ofTotal + speedText + eta,
        files + QStringLiteral("  ") + received + ofTotal + speedText + eta,
        files + QStringLiteral("  ") + received + speedText + eta,
        files + QStringLiteral("  ") + received + speedText,
        files + speedText,
        files,
    };
    for (const QString& text : candidates) {
        if (TextWidth::Columns(text) <= usable)
            return text;
    }
    return TextWidth::CutMiddle(files, usable);
}

QString ProgressPrinter::SummaryText(qint64 nowMs) const
{
    int ok = 0;
    int failed = 0;
    int cancelled = 0;
    qint64 bytes = 0;
    for (const Line& line : m_lines) {
        ok += line.ending == Ending::Ok ? 1 : 0;
        failed += line.ending == Ending::Failed ? 1 : 0;
        cancelled += line.ending == Ending::Cancelled ? 1 : 0;
        bytes += line.bytes;
    }
    // 12340 ms give "12.3 s" and 75000 ms give "1:15".
    const QString time =
        nowMs < 60000 ? QStringLiteral("%1 s").arg(double(nowMs) / 1000.0, 0, 'f', 1) : FormatDuration(nowMs / 1000);
    QString text = QStringLiteral("Finished %1 files: %2 ok, %3 failed").arg(m_lines.size()).arg(ok).arg(failed);
    if (cancelled > 0)
        text += QStringLiteral(", %1 cancelled").arg(cancelled);
    return text + QStringLiteral(", %1 in %2").arg(FormatBytes(double(bytes)), time);
}

void ProgressPrinter::Write(const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_out);
    // Flushed at once, so that the cursor movements reach the terminal before text from another
    // stream, as WriteAbove needs.
    std::fflush(m_out);
}

void ProgressPrinter::RenderPlain(qint64 nowMs)
{
    const int width = Width();
    QString out;
    // Each line writes at most one thing a pass: its ending, once; else its state, when the key is
    // new; else its progress, when the bytes changed and the interval has passed. A download that
    // stands still therefore adds nothing to a log.
    for (Line& line : m_lines) {
        if (line.finished && !line.finishWritten) {
            out += line.finishText + QLatin1Char('\n');
            line.finishWritten = true;
        } else if (!line.finished && !line.state.isEmpty()) {
            if (line.stateKey != line.plainWrittenKey)
                out += line.name + QStringLiteral("  ") + line.state + QLatin1Char('\n');
            line.plainWrittenKey = line.stateKey;
        } else if (!line.finished && line.bytes > 0 && line.bytes != line.plainWrittenBytes &&
                   (line.plainWrittenMs < 0 || nowMs - line.plainWrittenMs >= kPlainIntervalMs)) {
            out += PlainText(line, nowMs, width).trimmed() + QLatin1Char('\n');
            // The negative starting value lets the first progress line through without waiting for
            // the interval.
            line.plainWrittenMs = nowMs;
            line.plainWrittenBytes = line.bytes;
        }
    }
    if (!out.isEmpty())
        Write(out);
}

void ProgressPrinter::NoteOverall(qint64 nowMs)
{
    qint64 bytes = 0;
    // Finished downloads count too; otherwise the sum would drop at each ending and the speed with
    // it.
    for (const Line& line : m_lines)
        bytes += line.bytes;
    AddSample(&m_overallSamples, nowMs, bytes);
}

// Returns the text of one redraw, so that it goes out in a single write. It also marks endings as
// written and sets m_drawnLines, so the caller must write the result or the screen and the records
// no longer agree.
QString ProgressPrinter::RenderBlock(qint64 nowMs, bool closing)
{
    // Keep one column free: writing the last column makes some terminals wrap early.
    const int usable = std::max(1, Width() - 1);
    const bool overall = m_lines.size() > 1;
    QString out;

    // The cursor rests at the start of the line below the running block: go up, write the lines
    // of downloads that finished since (they scroll out of the block and may wrap, so clear
    // everything below first), then the block.
    if (m_drawnLines > 0)
        out += QStringLiteral("\x1b[%1A").arg(m_drawnLines);
    out += QLatin1Char('\r');
    const bool anyFinished = std::any_of(m_lines.begin(), m_lines.end(),
                                         [](const Line& line) { return line.finished && !line.finishWritten; });
    if (anyFinished || closing)
        out += QStringLiteral("\x1b[J");
    for (Line& line : m_lines) {
        if (line.finished && !line.finishWritten) {
            out += TextWidth::Printable(line.finishText) + QLatin1Char('\n');
            line.finishWritten = true;
        }
    }
    // Whatever was drawn before is now left behind or about to be overwritten. When closing, the
    // count stays 0, so later output does not move up into the final lines.
    m_drawnLines = 0;
    if (closing)
        return out;

    int running = 0;
    for (const Line& line : m_lines)
        running += line.finished ? 0 : 1;
    // Clears what remains of the last block, including the overall row.
    if (running == 0)
        return out + QStringLiteral("\x1b[J");
    // A block taller than the terminal could not be reached again by moving up.
    const int room = std::max(1, Rows() - 1 - (overall ? 1 : 0));
    // If not all fit, one row goes to "... and N more". With 10 rows and an overall line, room is
    // 8: of 30 downloads 7 are shown, and with the two extra rows and the cursor's own row that
    // makes 10.
    const int shownLimit =
        running <= std::min(kMaxRunningLines, room) ? running : std::max(1, std::min(kMaxRunningLines, room - 1));
    const Layout layout = LayoutFor(usable);
    int shown = 0;
    for (const Line& line : m_lines) {
        if (line.finished || shown == shownLimit)
            continue;
        // The row is erased first, so a shorter text leaves no end of the longer one before it.
        out += QStringLiteral("\r\x1b[2K") + TerminalText(line, layout, nowMs) + QLatin1Char('\n');
        ++shown;
    }
    if (running > shown) {
        out += QStringLiteral("\r\x1b[2K") +
               TextWidth::CutMiddle(QStringLiteral("... and %1 more").arg(running - shown), usable) + QLatin1Char('\n');
        ++shown;
    }
    if (overall) {
        out += QStringLiteral("\r\x1b[2K") + OverallText(usable) + QLatin1Char('\n');
        ++shown;
    }
    // Removes the lower rows of a block that was taller last time.
    out += QStringLiteral("\x1b[J");
    // Counts every row written, the "more" and overall rows included. This holds only while no row
    // wraps, which is why they are all kept within `usable`.
    m_drawnLines = shown;
    return out;
}

void ProgressPrinter::Render(qint64 nowMs)
{
    if (!m_terminal) {
        RenderPlain(nowMs);
        return;
    }
    // The sample comes first because the overall row drawn next takes its speed from these
    // samples.
    NoteOverall(nowMs);
    Write(RenderBlock(nowMs, false));
}

void ProgressPrinter::WriteSummary(qint64 nowMs)
{
    if (!m_terminal) {
        // Without a terminal there is no totals line, only endings not yet written; a second call
        // does not repeat them.
        RenderPlain(nowMs);
        return;
    }
    if (m_summaryWritten)
        return;
    m_summaryWritten = true;
    QString out = RenderBlock(nowMs, true);
    if (m_lines.size() > 1)
        out += TextWidth::Printable(SummaryText(nowMs)) + QLatin1Char('\n');
    Write(out);
}

void ProgressPrinter::WriteAbove(std::FILE* stream, const QByteArray& text)
{
    // Removes the block so that the text takes its place; the next Render draws it again below.
    // With nothing drawn there is nothing to move over, and many terminals take an upward move of
    // 0 as 1.
    if (m_terminal && m_drawnLines > 0) {
        Write(QStringLiteral("\x1b[%1A\r\x1b[J").arg(m_drawnLines));
        m_drawnLines = 0;
    }
    std::fwrite(text.constData(), 1, size_t(text.size()), stream);
    std::fflush(stream);
}

} // namespace Brenvik::Fetch
