#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <cstdio>
#include <deque>
#include <utility>
#include <vector>

namespace Brenvik::Fetch {

// Shows one line per download: name, bytes, percentage when the size is known, speed and a bar.
// On a terminal the block of running downloads is redrawn in place at each Render, every row
// measured in terminal columns and kept narrower than the terminal so that it never wraps; with
// more than one download an overall line closes the block. Elsewhere it writes plain lines (no
// control characters), a running download at most every few seconds. A finished download's line
// is written once, whole (it may wrap), and stays. Used on the main thread only.
//
// Times are milliseconds on the caller's monotonic clock, 0 when the run began; the caller passes
// them in, so a test drives the clock.
class ProgressPrinter {
public:
    // `terminalWidth` and `terminalRows` 0 ask the terminal behind `out` at each Render.
    ProgressPrinter(std::FILE* out, bool terminal, int terminalWidth = 0, int terminalRows = 0);

    void Add(const QUrl& url, const QString& name);
    // `fraction` of the size received, 0 to 1; negative or 0 when the size is not known yet.
    void Update(const QUrl& url, qint64 bytes, double fraction, qint64 nowMs);
    // What the download is doing instead of receiving ("retrying in 4 s (attempt 2 of 4): connection
    // reset"), shown in place of its bytes and speed; empty: receiving again. Plain output writes it
    // once for each `key` (a countdown changes the text, not the key; empty: the text is the key).
    void SetState(const QUrl& url, const QString& state, const QString& key = {});
    // How a download ended, as the summary counts it.
    enum class Ending { Ok, Failed, Cancelled };

    // `text` is the line the download leaves; `bytes` its final size (-1: what the last Update said).
    void Finish(const QUrl& url, const QString& text, Ending ending, qint64 bytes = -1);
    void Render(qint64 nowMs);
    // Draws what is left and, on a terminal with more than one download, one summary line: files
    // ok, failed and cancelled, bytes and the time since the run began. Call once, when every
    // download ended.
    void WriteSummary(qint64 nowMs);
    // Writes `text` to `stream` (standard output, say) without breaking the block: on a terminal
    // the block is cleared first and drawn again below at the next Render.
    void WriteAbove(std::FILE* stream, const QByteArray& text);

    static QString FormatBytes(double bytes);
    // "0:07", "12:03", "1:02:03".
    static QString FormatDuration(qint64 seconds);

private:
    struct Line {
        QUrl url;
        QString name;
        qint64 bytes = 0;
        double fraction = 0;
        std::deque<std::pair<qint64, qint64>> samples; // (ms, bytes) of the last few seconds
        bool finished = false;
        Ending ending = Ending::Failed;
        bool finishWritten = false;
        QString finishText;
        QString state;             // shown instead of bytes and speed while not empty
        QString stateKey;
        QString plainWrittenKey; // the key of the state the last plain line showed
        qint64 plainWrittenMs = -1;
        qint64 plainWrittenBytes = -1;
    };
    // Columns of each field of a running line at the current width; 0 leaves a field out.
    struct Layout {
        int name = 0;
        bool bytes = false;
        bool percent = false;
        bool speed = false;
        int bar = 0;
    };

    Line* Find(const QUrl& url);
    // The old character-counted line; the plain output keeps its exact form.
    QString PlainText(const Line& line, qint64 nowMs, int width) const;
    Layout LayoutFor(int usable) const;
    QString TerminalText(const Line& line, const Layout& layout, qint64 nowMs) const;
    QString OverallText(int usable) const;
    QString SummaryText(qint64 nowMs) const;
    void RenderPlain(qint64 nowMs);
    QString RenderBlock(qint64 nowMs, bool closing);
    void NoteOverall(qint64 nowMs);
    int Width() const;
    int Rows() const;
    void Write(const QString& text);

    std::FILE* m_out;
    bool m_terminal;
    int m_terminalWidth;
    int m_terminalRows;
    std::vector<Line> m_lines;                              // in the order added
    QHash<QUrl, std::size_t> m_lineOf;                      // index in m_lines of each URL's first line
    std::deque<std::pair<qint64, qint64>> m_overallSamples; // (ms, bytes of every download)
    int m_drawnLines = 0;                                   // lines of the running block currently on the terminal
    bool m_summaryWritten = false;
};

} // namespace Brenvik::Fetch
