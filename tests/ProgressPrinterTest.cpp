// The progress renderer as a terminal shows it: what it writes is played on a small screen model
// that wraps at the terminal's width, and the rows are checked in columns.
#include "tools/terminal/ProgressPrinter.h"
#include "tools/terminal/TextWidth.h"

#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <ostream>
#include <string>
#include <vector>
#include <wchar.h>

// Readable failure messages; internal, as other test files of this program may have their own.
static void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

// PrintTo serves the values gtest prints by itself, this operator the text streamed into a message
// with <<.
static std::ostream& operator<<(std::ostream& os, const QString& text)
{
    return os << text.toStdString();
}

namespace {

using Brenvik::Fetch::ProgressPrinter;
using Brenvik::Fetch::TextWidth;

const char* const kUtf8Locale = "C.UTF-8";
// Wants number, unit and "/s" together, so a speed whose unit was cut short does not match.
const QRegularExpression kSpeed("\\d+(\\.\\d+)? (B|KiB|MiB|GiB)/s");

// Sets LC_CTYPE for one test and puts the old one back. The renderer must measure right both
// under a UTF-8 locale (the C library's wcwidth) and under "C" (its own table).
class LocaleScope {
public:
    // The pointer from setlocale may be overwritten by the next call, so the old name is copied
    // into a string before the locale changes.
    explicit LocaleScope(const char* name) : m_old(std::setlocale(LC_CTYPE, nullptr))
    {
        m_ok = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~LocaleScope() { std::setlocale(LC_CTYPE, m_old.c_str()); }
    bool Ok() const { return m_ok; }

private:
    std::string m_old;
    bool m_ok = false;
};

// Columns as a UTF-8 terminal draws them, whatever the test's own locale: the C library's answer
// under C.UTF-8, asked through a locale of this thread only.
int OracleColumns(char32_t c)
{
    // Created on the first call and kept for the whole run.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, kUtf8Locale, locale_t(nullptr));
    // The -1 reaches SetUp, which then skips the test instead of measuring wrongly.
    if (utf8 == locale_t(nullptr))
        return -1;
    const locale_t old = uselocale(utf8);
    const int width = wcwidth(static_cast<wchar_t>(c));
    // Without putting the old locale back, the printer's own width lookups would be answered from
    // this one and the "C" runs would test nothing.
    uselocale(old);
    return width;
}

// Counts by code point, so a surrogate pair is measured once as a whole. Unprintable ones report
// -1 and are taken as zero.
int OracleColumns(const QString& text)
{
    int columns = 0;
    for (const uint c : text.toUcs4())
        columns += std::max(0, OracleColumns(char32_t(c)));
    return columns;
}

// A terminal of `width` columns and unlimited height, enough for what the renderer sends: text
// (wrapping at the last column as xterm does), CR, LF, cursor up, erase line, erase below.
class Screen {
public:
    explicit Screen(int width) : m_width(width) {}

    // A failed ASSERT here or in the helpers leaves just that function, so callers have to look at
    // HasFatalFailure before they trust the screen.
    void Feed(const QString& text)
    {
        const QVector<uint> codePoints = text.toUcs4();
        for (int i = 0; i < codePoints.size(); ++i) {
            const char32_t c = codePoints[i];
            if (c == '\x1b') {
                ASSERT_LT(i + 1, codePoints.size());
                ASSERT_EQ(codePoints[i + 1], uint('[')) << "only CSI sequences";
                // For ESC [ 2 K this steps onto the "2"; the loop below reads n = 2 and stops on
                // "K", which the outer loop then steps over.
                i += 2;
                int n = 0;
                bool any = false;
                while (i < codePoints.size() && codePoints[i] >= '0' && codePoints[i] <= '9') {
                    n = n * 10 + int(codePoints[i++] - '0');
                    any = true;
                }
                ASSERT_LT(i, codePoints.size());
                // -1 stands for a missing parameter, so Control can tell it from an explicit 0.
                Control(char(codePoints[i]), any ? n : -1);
            } else if (c == '\r') {
                m_column = 0;
                // A carriage return after a completely filled row must stay on that row; a wrap
                // left pending would send the next character one row down.
                m_pendingWrap = false;
            } else if (c == '\n') {
                // Also returns to the first column, as a terminal does when the tty turns LF into
                // CR LF. The wrap flag is not set, so the line ends here.
                ++m_row;
                m_column = 0;
                m_pendingWrap = false;
            } else {
                ASSERT_GE(c, 0x20u) << "no other control characters";
                Put(c);
            }
        }
    }

    // What is on the screen from the top, as lines: the rows that one line filled by wrapping
    // are joined again. Trailing blanks of a line and empty lines at the bottom are left out.
    struct Line {
        QString text;
        // Screen rows the line takes: 90 columns on a screen 40 wide give 3.
        int rows = 1;
    };
    // Rows are joined by the flag that Put sets when text runs over the edge. With 90 columns at
    // width 40 the first two rows are flagged, so three rows come back as one line.
    std::vector<Line> Lines() const
    {
        std::vector<Line> lines;
        bool continued = false;
        for (int r = 0; r < int(m_cells.size()); ++r) {
            QString row;
            for (const QString& cell : m_cells[r])
                row += cell;
            if (continued) {
                lines.back().text += row;
                ++lines.back().rows;
            } else {
                lines.push_back({row, 1});
            }
            continued = m_wrapped[r];
        }
        // Trimmed after joining, because a blank at the end of a wrapped row is part of the text.
        for (Line& line : lines) {
            while (line.text.endsWith(' '))
                line.text.chop(1);
        }
        while (!lines.empty() && lines.back().text.isEmpty())
            lines.pop_back();
        return lines;
    }
    QStringList Texts() const
    {
        QStringList texts;
        for (const Line& line : Lines())
            texts << line.text;
        return texts;
    }
    int CursorRow() const { return m_row; }

private:
    // Grows the screen on demand with blank cells and leaves existing rows as they are. It also
    // extends m_wrapped, so call it before using that row's flag. Growing may move the rows, so
    // don't keep the reference across another call.
    std::vector<QString>& Row(int r)
    {
        if (int(m_cells.size()) <= r) {
            m_cells.resize(r + 1);
            m_wrapped.resize(r + 1, false);
        }
        m_cells[r].resize(m_width, QStringLiteral(" "));
        return m_cells[r];
    }

    void Control(char command, int n)
    {
        switch (command) {
        case 'A':
            // A missing count or 0 moves up one row, and the cursor stops at the top. The column
            // stays as it was.
            m_row = std::max(0, m_row - std::max(1, n));
            m_pendingWrap = false;
            break;
        case 'K':
            ASSERT_EQ(n, 2) << "erase the whole line";
            Row(m_row).assign(m_width, QStringLiteral(" "));
            // An erased row no longer runs on into the next, otherwise Lines would join two
            // unrelated rows.
            m_wrapped[m_row] = false;
            break;
        case 'J':
            // Lets through the missing parameter (-1) and 0, which both mean from the cursor to
            // the end of the screen.
            ASSERT_LE(n, 0) << "erase below";
            for (int c = m_column; c < m_width; ++c)
                Row(m_row)[c] = QStringLiteral(" ");
            m_wrapped[m_row] = false;
            // Rows below are removed rather than blanked, so a block that has shrunk leaves no
            // trace in Lines.
            if (int(m_cells.size()) > m_row + 1) {
                m_cells.resize(m_row + 1);
                m_wrapped.resize(m_row + 1);
            }
            break;
        default: FAIL() << "unexpected control sequence " << command;
        }
    }

    void Put(char32_t c)
    {
        const int width = OracleColumns(c);
        ASSERT_GE(width, 0) << "printable code point " << uint(c);
        if (width == 0) {
            // A combining mark joins the cell before it.
            const int column = std::max(0, (m_pendingWrap ? m_width : m_column) - 1);
            // With a wrap pending the last column was written, so the mark goes there. After a
            // wide character it lands in the empty second cell, and joining the cells still puts
            // it right behind its base.
            Row(m_row)[column] += QString::fromUcs4(&c, 1);
            return;
        }
        // At width 40, a wide character at column 39 would need 41 columns, so it moves down and
        // cell 39 stays empty. With a wrap pending no cell is left over and the loop below does
        // nothing.
        if (m_pendingWrap || m_column + width > m_width) {
            // A wide character that does not fit leaves the last column empty.
            for (int column = m_pendingWrap ? m_width : m_column; column < m_width; ++column)
                Row(m_row)[column] = QString();
            m_wrapped[m_row] = true;
            ++m_row;
            m_column = 0;
            m_pendingWrap = false;
        }
        // Fetched after the wrap above, which may have changed the row.
        std::vector<QString>& row = Row(m_row);
        row[m_column] = QString::fromUcs4(&c, 1);
        // The second cell holds an empty string, not a blank, so the joined text has no space
        // after a wide character.
        if (width == 2)
            row[m_column + 1] = QString();
        m_column += width;
        // The wrap is put off until the next printable character: 40 narrow characters at width 40
        // still take one row, with the cursor parked on the last column.
        if (m_column == m_width) {
            m_column = m_width - 1;
            m_pendingWrap = true;
        }
    }

    int m_width;
    // A cell is a string, not a character, so that it can hold a base with its combining marks.
    std::vector<std::vector<QString>> m_cells;
    std::vector<bool> m_wrapped; // the row's text goes on in the row below
    int m_row = 0;
    int m_column = 0;
    // Set while the last column is filled and the cursor still rests on it.
    bool m_pendingWrap = false;
};

// A printer writing into memory; Take returns what was written since the last call.
class Capture {
public:
    // The stream keeps m_buffer and m_size up to date only on flush or close, and the buffer may
    // move as it grows. Declare a Capture before its printer, so that the printer is destroyed
    // while the stream is still open.
    Capture() { m_file = open_memstream(&m_buffer, &m_size); }
    ~Capture()
    {
        // Closing may still write to the buffer, so it comes before the free.
        std::fclose(m_file);
        std::free(m_buffer);
    }
    std::FILE* File() const { return m_file; }
    QString Take()
    {
        // Without the flush, pointer and size could be those of an earlier call.
        std::fflush(m_file);
        const QString text = QString::fromLocal8Bit(m_buffer + m_taken, int(m_size - m_taken));
        m_taken = m_size;
        return text;
    }

private:
    char* m_buffer = nullptr;
    size_t m_size = 0;
    size_t m_taken = 0;
    std::FILE* m_file = nullptr;
};

// Downloads are told apart by URL, so different numbers give different downloads.
QUrl UrlOf(int i)
{
    return QUrl(QStringLiteral("http://127.0.0.1/%1").arg(i));
}

class ProgressScreenTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        // This character is two columns wide. Any other answer, -1 included, means the screen
        // model cannot measure, so the test is skipped rather than failed.
        if (OracleColumns(char32_t(0x4E2D)) != 2)
            GTEST_SKIP() << kUtf8Locale << " is not available to measure the screen";
        m_locale = std::make_unique<LocaleScope>(GetParam());
        if (!m_locale->Ok())
            GTEST_SKIP() << "no locale " << GetParam();
    }
    // Puts the process-wide locale back before the next test; after a skip in SetUp the pointer
    // may be null, which reset accepts.
    void TearDown() override { m_locale.reset(); }

    std::unique_ptr<LocaleScope> m_locale;
};

// What a render left on the screen: the lines of finished downloads, then the block.
struct Drawn {
    QStringList finished;
    std::vector<Screen::Line> block; // the running block's lines, overall line included
    int rows = 0;                    // rows of everything
};

// Relies on finished lines standing above the block in the order they ended. If one is missing, a
// block line takes its place and the comparison with the expected texts fails.
Drawn Split(const Screen& screen, int finishedCount)
{
    Drawn drawn;
    for (const Screen::Line& line : screen.Lines()) {
        if (drawn.finished.size() < finishedCount)
            drawn.finished << line.text;
        else
            drawn.block.push_back(line);
        drawn.rows += line.rows;
    }
    return drawn;
}

struct ScreenCase {
    const char* what;
    int width;
    QStringList names;
};

TEST_P(ProgressScreenTest, EveryRowFitsAndFinishedLinesStayWhole)
{
    const QString longCjk = QString::fromUtf8("日本語のとても長いファイル名の例です資料集第二版.tar.gz");
    const QString combining = QString::fromUtf8("Cafe\u0301-re\u0301sume\u0301-na\u0308ive-\u1100\u1161-long-name.txt");
    const ScreenCase cases[] = {
        {"CJK at 40", 40, {longCjk, QString::fromUtf8("中文.zip"), "plain-ascii-name-that-goes-on.iso"}},
        {"CJK at 200", 200, {longCjk, QString::fromUtf8("中文.zip"), "plain-ascii-name-that-goes-on.iso"}},
        {"combining at 40", 40, {combining, QString::fromUtf8("e\u0301\u0301.bin")}},
        {"combining at 200", 200, {combining, QString::fromUtf8("e\u0301\u0301.bin")}},
        {"one narrow download", 40, {longCjk}},
        {"very narrow", 16, {longCjk, "b.bin"}},
    };
    for (const ScreenCase& c : cases) {
        SCOPED_TRACE(c.what);
        Capture capture;
        // 50 rows are far more than three downloads need, so width is the only limit at work here.
        ProgressPrinter printer(capture.File(), true, c.width, 50);
        Screen screen(c.width);
        const int n = c.names.size();
        for (int i = 0; i < n; ++i)
            printer.Add(UrlOf(i), c.names[i]);

        QStringList finishedTexts;
        qint64 now = 0;
        // Runs n + 1 times: in the last round nothing is running any more, and the block must have
        // vanished.
        for (int step = 0; step <= n; ++step) {
            // Each step moves every running download on, then ends the first one still running.
            for (int tick = 0; tick < 4; ++tick) {
                now += 250;
                // Downloads with an odd index report a fraction of 0, meaning an unknown size, so
                // both kinds of line are drawn.
                for (int i = step; i < n; ++i)
                    printer.Update(UrlOf(i), now * 1000 * (i + 1), i % 2 == 0 ? 0.1 * (step + 1) : 0, now);
                printer.Render(now);
                screen.Feed(capture.Take());
                // Feed's assertions end only Feed itself, so the test has to stop here on its own.
                if (HasFatalFailure())
                    return;

                const Drawn drawn = Split(screen, finishedTexts.size());
                EXPECT_EQ(drawn.finished, finishedTexts) << "finished lines stay whole, wrapped if need be";
                const int running = n - step;
                // With three downloads and one ended this expects 2 + 1 = 3 lines. A single
                // download gets no overall line.
                EXPECT_EQ(int(drawn.block.size()), running == 0 ? 0 : running + (n > 1 ? 1 : 0))
                    << "one line per running download, and the overall line\n"
                    << screen.Texts().join('\n').toStdString();
                // Rows count from 0, so a cursor row equal to the number of rows used is the one
                // just below them. A miscounted wrap would make the next redraw start on the wrong
                // row.
                EXPECT_EQ(screen.CursorRow(), drawn.rows) << "the cursor rests below the block";
                for (const Screen::Line& line : drawn.block) {
                    EXPECT_EQ(line.rows, 1) << line.text;
                    // Strictly less: the last column stays free, so no line comes near a wrap.
                    EXPECT_LT(OracleColumns(line.text), c.width) << line.text;
                    // Every speed shown is whole: a number and its unit per second.
                    if (line.text.contains("/s")) {
                        EXPECT_TRUE(line.text.contains(kSpeed)) << line.text;
                    }
                }
                // At 16 columns the speed may be left out, but if one is shown the check above
                // still wants it whole.
                if (running > 0 && tick > 0 && c.width >= 40) {
                    EXPECT_TRUE(drawn.block[0].text.contains(kSpeed))
                        << "the speed survives at " << c.width << " columns: " << drawn.block[0].text;
                }
                // Earlier downloads have ended, so the block's first line belongs to number step.
                // The CJK name takes 55 columns: at width 40 that is over 20 and it must be cut,
                // at 200 it is below 100 and nothing is demanded.
                if (running > 0 && OracleColumns(c.names[step]) >= c.width / 2) {
                    EXPECT_TRUE(drawn.block[0].text.contains(TextWidth::Ellipsis())) << drawn.block[0].text;
                }
            }
            if (step < n) {
                // The text without the names is already wider than 40 columns, so on the narrow
                // screens it has to wrap, and the printer must leave it uncut.
                const QString text =
                    c.names[step] + "  1.00 MiB  done -> /a/rather/long/output/directory/path/" + c.names[step];
                // The second download fails, so in cases with several names the summary has one
                // failure to count.
                printer.Finish(UrlOf(step), text,
                               step == 1 ? ProgressPrinter::Ending::Failed : ProgressPrinter::Ending::Ok);
                finishedTexts << text;
            }
        }
        printer.WriteSummary(now);
        screen.Feed(capture.Take());
        const Drawn drawn = Split(screen, finishedTexts.size());
        EXPECT_EQ(drawn.finished, finishedTexts);
        if (n > 1) {
            ASSERT_EQ(drawn.block.size(), 1u) << screen.Texts().join('\n').toStdString();
            EXPECT_TRUE(
                drawn.block[0].text.startsWith(QStringLiteral("Finished %1 files: %2 ok, 1 failed").arg(n).arg(n - 1)))
                << drawn.block[0].text;
        } else {
            EXPECT_TRUE(drawn.block.empty()) << "one download needs no summary";
        }
    }
}

TEST_P(ProgressScreenTest, ManyDownloadsStayWithinTheTerminalsRows)
{
    // Neither height can hold 60 downloads, so the block has to be folded.
    for (const int rows : {24, 8}) {
        SCOPED_TRACE(rows);
        Capture capture;
        ProgressPrinter printer(capture.File(), true, 80, rows);
        Screen screen(80);
        const int n = 60;
        for (int i = 0; i < n; ++i)
            printer.Add(UrlOf(i), QStringLiteral("file-%1.bin").arg(i));
        qint64 now = 0;
        for (int tick = 0; tick < 6; ++tick) {
            now += 250;
            for (int i = 0; i < n; ++i)
                printer.Update(UrlOf(i), now * 100, 0.01 * tick + 0.01, now);
            // Ends one download in the middle of the run, so that a finished line must be put
            // above a folded block that is already on the screen.
            if (tick == 3)
                printer.Finish(UrlOf(0), "file-0.bin  done -> /out/file-0.bin", ProgressPrinter::Ending::Ok);
            printer.Render(now);
            screen.Feed(capture.Take());
            ASSERT_FALSE(HasFatalFailure());
        }
        const QStringList all = screen.Texts();
        ASSERT_FALSE(all.isEmpty());
        EXPECT_EQ(all.front(), "file-0.bin  done -> /out/file-0.bin");
        // Everything after the one finished line: the downloads shown, the "more" line and the
        // overall line.
        const QStringList block = all.mid(1);
        EXPECT_LT(block.size(), rows) << "a block taller than the terminal cannot be redrawn";
        // Keeps the index arithmetic below in range and asks for at least one download to be
        // shown.
        ASSERT_GE(block.size(), 3);
        EXPECT_TRUE(block[block.size() - 2].contains(QRegularExpression("^\\.\\.\\. and \\d+ more$")))
            << block[block.size() - 2];
        // The last two lines are not downloads. With 22 lines in the block 20 are shown, and 60 -
        // 1 - 20 leaves "39 more".
        const int shown = block.size() - 2;
        EXPECT_EQ(block[block.size() - 2], QStringLiteral("... and %1 more").arg(n - 1 - shown));
        EXPECT_TRUE(block.back().contains("1/60 files")) << block.back();
    }
}

// Names of tests may hold only letters, digits and underscores, so "C.UTF-8" cannot be used as it
// stands. For plain "C" index 1 is the terminating zero, which is fine to read.
INSTANTIATE_TEST_SUITE_P(Locales, ProgressScreenTest, ::testing::Values(kUtf8Locale, "C"), [](const auto& info) {
    return std::string(info.param[0] == 'C' && info.param[1] == '.' ? "Utf8" : "C");
});

// The overall line, rendered wide: what it says as downloads move and end.
TEST(ProgressOverall, FilesBytesSpeedAndEta)
{
    struct Case {
        const char* what;
        double fractionB; // of the second download; 0: size not known
        bool etaShown;
    };
    const Case cases[] = {
        {"every size known", 0.25, true},
        {"one size unknown", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Capture capture;
        ProgressPrinter printer(capture.File(), true, 200, 50);
        Screen screen(200);
        printer.Add(UrlOf(1), "a.bin");
        printer.Add(UrlOf(2), "b.bin");
        printer.Add(UrlOf(3), "c.bin");
        // Both running ones get 1 MiB a second; a.bin ends at once with 1 MiB.
        printer.Finish(UrlOf(1), "a.bin  done", ProgressPrinter::Ending::Ok, 1 << 20);
        for (qint64 now = 0; now <= 2000; now += 500) {
            // At 2000 ms this is 2 MiB and 0.25 * 3 = 0.75. In the second case the product stays
            // 0, so the size remains unknown throughout.
            printer.Update(UrlOf(2), now * 1024 * 1024 / 1000, c.fractionB * (1 + now / 1000.0), now);
            // The small addend keeps the fraction above 0 at the start, since 0 would mean an
            // unknown size; at the end it is about 0.5.
            printer.Update(UrlOf(3), now * 1024 * 1024 / 1000, 0.5 * now / 2000.0 + 0.0001, now);
            printer.Render(now);
        }
        // The screen plays all five renders in one go, so what is checked is the state after the
        // last redraw.
        screen.Feed(capture.Take());
        const QString overall = screen.Texts().back();
        EXPECT_TRUE(overall.contains("1/3 files")) << overall;
        // 1 MiB done, 2 MiB each on the running ones.
        EXPECT_TRUE(overall.contains("5.00 MiB")) << overall;
        EXPECT_TRUE(overall.contains(QRegularExpression("\\b2\\.00 MiB/s"))) << overall;
        // One unknown size is enough to drop both the total and the ETA, as neither could be
        // right.
        EXPECT_EQ(overall.contains("ETA"), c.etaShown) << overall;
        EXPECT_EQ(overall.contains(" of "), c.etaShown) << overall;
        if (c.etaShown) {
            // b.bin: 2 MiB is 75% of 2.67 MiB; c.bin: 2 MiB is 50% of 4 MiB. 2.67 MiB to go at 2 MiB/s.
            EXPECT_TRUE(overall.contains("of 7.67 MiB")) << overall;
            // 2.67 MiB at 2 MiB/s is 1.33 seconds, which is shown rounded up.
            EXPECT_TRUE(overall.contains("ETA 0:02")) << overall;
        }
    }
}

TEST(ProgressSummary, CountsFilesBytesAndTime)
{
    Capture capture;
    ProgressPrinter printer(capture.File(), true, 80, 24);
    Screen screen(80);
    for (int i = 0; i < 4; ++i)
        printer.Add(UrlOf(i), QStringLiteral("f%1").arg(i));
    printer.Update(UrlOf(0), 1000, 0.5, 100);
    printer.Render(100);
    // The size given here counts, not the 1000 bytes from the last update: 2048 + 1024 makes 3.00
    // KiB, and the failed and cancelled ones add nothing.
    printer.Finish(UrlOf(0), "f0 done", ProgressPrinter::Ending::Ok, 2048);
    printer.Finish(UrlOf(1), "f1 done", ProgressPrinter::Ending::Ok, 1024);
    printer.Finish(UrlOf(2), "f2 failed: network error", ProgressPrinter::Ending::Failed);
    printer.Finish(UrlOf(3), "f3 failed: cancelled", ProgressPrinter::Ending::Cancelled);
    // The time is cut to whole seconds, so about 75 seconds read 1:15.
    printer.WriteSummary(75500);
    printer.WriteSummary(80000); // once only
    screen.Feed(capture.Take());
    EXPECT_EQ(screen.Texts(), QStringList({"f0 done", "f1 done", "f2 failed: network error", "f3 failed: cancelled",
                                           "Finished 4 files: 2 ok, 1 failed, 1 cancelled, 3.00 KiB in 1:15"}));
}

// A download that waits to retry shows why in its row instead of bytes and speed, and receives
// again once the state is cleared.
TEST(ProgressState, ReplacesBytesAndSpeedWhileSet)
{
    Capture capture;
    ProgressPrinter printer(capture.File(), true, 80, 24);
    Screen screen(80);
    printer.Add(UrlOf(0), "big.iso");
    printer.Add(UrlOf(1), "other.bin");
    printer.Update(UrlOf(0), 0, 0, 0);
    printer.Update(UrlOf(1), 4096, 0.5, 0);
    printer.SetState(UrlOf(0), "retrying in 4 s (attempt 2 of 4): connection reset");
    printer.Render(500);
    screen.Feed(capture.Take());
    ASSERT_GE(screen.Texts().size(), 2);
    // The state starts where the other rows' bytes start: the names keep one column.
    EXPECT_EQ(screen.Texts()[0].toStdString(), "big.iso   retrying in 4 s (attempt 2 of 4): connection reset");
    EXPECT_TRUE(screen.Texts()[1].startsWith("other.bin ")) << screen.Texts()[1];
    EXPECT_TRUE(screen.Texts()[1].contains("4.00 KiB")) << screen.Texts()[1];

    // Narrower than the state: the state is cut, never wrapped.
    Capture narrow;
    ProgressPrinter small(narrow.File(), true, 30, 24);
    Screen smallScreen(30);
    small.Add(UrlOf(0), "big.iso");
    small.SetState(UrlOf(0), "retrying in 4 s (attempt 2 of 4): connection reset");
    small.Render(0);
    smallScreen.Feed(narrow.Take());
    ASSERT_EQ(smallScreen.Lines().size(), 1u);
    EXPECT_EQ(smallScreen.Lines()[0].rows, 1);

    printer.SetState(UrlOf(0), {});
    printer.Update(UrlOf(0), 2048, 0.25, 1000);
    printer.Render(1000);
    screen.Feed(capture.Take());
    EXPECT_TRUE(screen.Texts()[0].startsWith("big.iso")) << screen.Texts()[0];
    EXPECT_TRUE(screen.Texts()[0].contains("2.00 KiB")) << screen.Texts()[0];
    EXPECT_FALSE(screen.Texts()[0].contains("retrying")) << screen.Texts()[0];
}

// Without a terminal the lines stay as scripts and log readers know them.
TEST(ProgressPlain, LinesKeepTheirForm)
{
    Capture capture;
    ProgressPrinter printer(capture.File(), false, 80);
    printer.Add(UrlOf(1), "report.pdf");
    printer.Add(UrlOf(2), "stream");
    printer.Update(UrlOf(1), 512 * 1024, 0.5, 0);
    printer.Update(UrlOf(2), 2048, 0, 0);
    printer.Render(0);
    printer.Update(UrlOf(1), 1024 * 1024, 0.999, 1000);
    printer.Render(1000); // too soon for another line
    printer.Finish(UrlOf(1), "report.pdf  1.00 MiB  done -> /out/report.pdf", ProgressPrinter::Ending::Ok);
    // Writes nothing without a terminal, although there are two downloads; the expected text has
    // no overall line either.
    printer.WriteSummary(1500);
    // Sizes end at column 37 (10 + 18 + 9 and 6 + 23 + 8) and bars start after column 56. The bar
    // has 21 cells, so 50% fills 10 of them; an unknown size shows a marker instead.
    EXPECT_EQ(capture.Take(), "report.pdf" + QString(18, ' ') + "512.0 KiB  50%" + QString(14, ' ') +
                                  "[##########           ]\n" + "stream" + QString(23, ' ') + "2.00 KiB" +
                                  QString(19, ' ') + "[<=>                  ]\n" +
                                  "report.pdf  1.00 MiB  done -> /out/report.pdf\n");
}

struct WidthCase {
    QString text;
    int columns;
};

class TextWidthTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TextWidthTest, ColumnsAsATerminalDrawsThem)
{
    LocaleScope locale(GetParam());
    if (!locale.Ok())
        GTEST_SKIP() << "no locale " << GetParam();
    // "中文.zip" is two wide characters and four narrow ones, so 8. Combining marks, the zero-width
    // space and the second jamo add nothing, and characters beyond 16 bits must be measured as
    // one, not as two surrogates.
    const WidthCase cases[] = {
        {"plain.txt", 9},
        {QString::fromUtf8("中文.zip"), 8},
        {QString::fromUtf8("한국어"), 6},
        {QString::fromUtf8("ｱｲｳ"), 3},  // half-width katakana
        {QString::fromUtf8("ＡＢ"), 4}, // full-width Latin
        {QString::fromUtf8("e\u0301"), 1},
        {QString::fromUtf8("\u1100\u1161"), 2}, // a syllable built from two jamo
        {QString::fromUtf8("a\u200Bb"), 2},
        {QString::fromUtf8("\U0001F600"), 2},
        {QString::fromUtf8("\U00020000"), 2},
    };
    for (const WidthCase& c : cases)
        EXPECT_EQ(TextWidth::Columns(c.text), c.columns) << c.text.toStdString();
}

TEST_P(TextWidthTest, CutsInTheMiddleWithinTheColumns)
{
    LocaleScope locale(GetParam());
    if (!locale.Ok())
        GTEST_SKIP() << "no locale " << GetParam();
    const QString ellipsis = TextWidth::Ellipsis();
    const QString names[] = {
        "a-long-file-name-version-1.2.3.tar.gz",
        QString::fromUtf8("日本語のファイル名の例.pdf"),
        QString::fromUtf8("e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301.txt"),
        QString::fromUtf8("\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600.png"),
    };
    for (const QString& name : names) {
        // Starts at a single column and ends one past the full width, so both cut names and names
        // that fit are met.
        for (int columns = 1; columns <= TextWidth::Columns(name) + 1; ++columns) {
            SCOPED_TRACE(name.toStdString() + " in " + std::to_string(columns));
            const QString cut = TextWidth::CutMiddle(name, columns);
            EXPECT_LE(TextWidth::Columns(cut), columns);
            if (TextWidth::Columns(name) <= columns) {
                EXPECT_EQ(cut, name);
                continue;
            }
            // Never a lone combining mark or half a surrogate pair on either side of the cut.
            for (const QString& side : cut.split(ellipsis)) {
                // The ellipsis may stand at an end of the result, or there may be no room for text
                // beside it.
                if (side.isEmpty())
                    continue;
                EXPECT_FALSE(side.at(0).isLowSurrogate());
                EXPECT_FALSE(side.at(side.size() - 1).isHighSurrogate());
                // A mark at the start of the right side would have lost its base and would join
                // the ellipsis on the screen.
                EXPECT_NE(side.at(0).category(), QChar::Mark_NonSpacing);
            }
            // At or below the ellipsis's own width only the column limit is demanded.
            if (columns > TextWidth::Columns(ellipsis)) {
                EXPECT_TRUE(cut.contains(ellipsis));
                // A wide character may leave one column unused, no more.
                EXPECT_GE(TextWidth::Columns(cut), columns - 1);
            }
            if (columns >= 12) {
                // Looks at the part after the last dot, so for the .tar.gz name just ".gz" is
                // required.
                EXPECT_TRUE(cut.endsWith(name.mid(name.lastIndexOf('.')))) << "the extension stays";
            }
        }
    }
}

TEST_P(TextWidthTest, ControlCharactersNeverReachTheTerminal)
{
    LocaleScope locale(GetParam());
    if (!locale.Ok())
        GTEST_SKIP() << "no locale " << GetParam();
    EXPECT_EQ(TextWidth::Printable(QString::fromUtf8("a\x1b[2Jb\u009b31mc\u2028d\te\x7f")), "a?[2Jb?31mc?d?e?");
    EXPECT_EQ(TextWidth::Printable(QString::fromUtf8("中e\u0301")), QString::fromUtf8("中e\u0301"));
    // Marks that reorder the text or vanish in a conversion, so that printing twice would differ.
    EXPECT_EQ(TextWidth::Printable(QString::fromUtf8("a\u202Etxt.exe\u2066b\u200F")), "a?txt.exe?b?");
    EXPECT_EQ(TextWidth::Printable(QString(2, QChar(0xFEFF)) + "x"), "??x");
    // A text of no width fits any width, none included.
    EXPECT_EQ(TextWidth::CutMiddle(QString::fromUtf8("\u0C00"), 0), QString::fromUtf8("\u0C00"));
}

INSTANTIATE_TEST_SUITE_P(Locales, TextWidthTest, ::testing::Values(kUtf8Locale, "C"), [](const auto& info) {
    return std::string(info.param[0] == 'C' && info.param[1] == '.' ? "Utf8" : "C");
});

} // namespace
