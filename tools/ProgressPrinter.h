#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <cstdio>
#include <deque>
#include <utility>
#include <vector>

namespace Brenvik::Fetch {

// Shows one line per download: name, bytes, percentage when the size is known, speed and a bar.
// On a terminal the block of running downloads is redrawn in place at each Render; elsewhere it
// writes plain lines (no control characters), a running download at most every few seconds.
// A finished download's last line is written once and stays. Used on the main thread only.
class ProgressPrinter {
public:
    // `terminalWidth` 0 asks the terminal behind `out` each time.
    ProgressPrinter(std::FILE* out, bool terminal, int terminalWidth = 0);

    void Add(const QUrl& url, const QString& name);
    // `fraction` of the size received, 0 to 1; negative or 0 when the size is not known yet.
    void Update(const QUrl& url, qint64 bytes, double fraction, qint64 nowMs);
    void Finish(const QUrl& url, const QString& text);
    void Render(qint64 nowMs);
    // Writes `text` to `stream` (standard output, say) without breaking the block: on a terminal
    // the block is cleared first and drawn again below at the next Render.
    void WriteAbove(std::FILE* stream, const QByteArray& text);

    static QString FormatBytes(double bytes);

private:
    struct Line {
        QUrl url;
        QString name;
        qint64 bytes = 0;
        double fraction = 0;
        std::deque<std::pair<qint64, qint64>> samples; // (ms, bytes) of the last few seconds
        bool finished = false;
        bool finishWritten = false;
        QString finishText;
        qint64 plainWrittenMs = -1;
        qint64 plainWrittenBytes = -1;
    };

    Line* Find(const QUrl& url);
    QString ProgressText(const Line& line, qint64 nowMs, int width) const;
    int Width() const;
    void Write(const QString& text);

    std::FILE* m_out;
    bool m_terminal;
    int m_terminalWidth;
    std::vector<Line> m_lines; // in the order added
    int m_drawnLines = 0;      // lines of the running block currently on the terminal
};

} // namespace Brenvik::Fetch
