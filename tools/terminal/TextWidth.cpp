#include "tools/terminal/TextWidth.h"

#include <QChar>
#include <QTextBoundaryFinder>
#include <QVector>

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <string>
#include <utility>

namespace Brenvik::Fetch {

namespace {

// East Asian Wide and Fullwidth blocks, and the emoji that terminals draw two columns wide.
constexpr std::pair<char32_t, char32_t> kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440},
    {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A},
    {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC},
    {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB},
    {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

// C0, DEL, C1, the line and paragraph separators, and the invisible marks that reorder what
// follows them ("a\u202Etxt.exe" shows as "aexe.txt") or that a conversion drops (U+FEFF).
bool IsControl(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029 || c == 0x061C || c == 0x200E ||
           c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

int TableColumns(char32_t c)
{
    switch (QChar::category(uint(c))) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing: return 0;
    case QChar::Other_Format: return c == 0x00AD ? 1 : 0; // the soft hyphen is drawn
    default: break;
    }
    if (c >= 0x1160 && c <= 0x11FF) // Hangul vowels and finals join the syllable before them
        return 0;
    const auto it = std::upper_bound(
        std::begin(kWide), std::end(kWide), c,
        [](char32_t value, const std::pair<char32_t, char32_t>& range) { return value < range.first; });
    if (it != std::begin(kWide) && c <= std::prev(it)->second)
        return 2;
    return 1;
}

bool OutputIsUtf8()
{
    // Qt picks the local 8-bit encoding once; Qt 5 takes UTF-8 even in the C locale.
    static const bool utf8 = QString(QChar(0x2026)).toLocal8Bit() == QByteArray("\xE2\x80\xA6");
    return utf8;
}

// The grapheme clusters of `text` (a base character with its combining marks), as (start, length).
QVector<std::pair<int, int>> Clusters(const QString& text)
{
    QVector<std::pair<int, int>> clusters;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int start = 0;
    while (start < text.size()) {
        int end = finder.toNextBoundary();
        if (end <= start)
            end = text.size();
        clusters.push_back({start, end - start});
        start = end;
    }
    return clusters;
}

} // namespace

int TextWidth::CodePointColumns(char32_t codePoint)
{
    if (IsControl(codePoint))
        return 0;
    if constexpr (sizeof(wchar_t) >= 4) {
        const int width = ::wcwidth(static_cast<wchar_t>(codePoint));
        if (width >= 0)
            return std::min(width, 2);
    }
    return TableColumns(codePoint);
}

int TextWidth::Columns(const QString& text)
{
    int columns = 0;
    for (const uint c : text.toUcs4())
        columns += CodePointColumns(char32_t(c));
    return columns;
}

QString TextWidth::Printable(const QString& text)
{
    std::u32string codePoints;
    for (const uint c : text.toUcs4())
        codePoints.push_back(IsControl(char32_t(c)) ? U'?' : char32_t(c));
    const QString printable = QString::fromStdU32String(codePoints);
    return OutputIsUtf8() ? printable : QString::fromLocal8Bit(printable.toLocal8Bit());
}

QString TextWidth::CutMiddle(const QString& text, int columns)
{
    if (Columns(text) <= columns)
        return text;
    if (columns <= 0)
        return {};
    const QVector<std::pair<int, int>> clusters = Clusters(text);
    auto clusterColumns = [&](int i) { return Columns(text.mid(clusters[i].first, clusters[i].second)); };

    const QString ellipsis = Ellipsis();
    const int ellipsisColumns = Columns(ellipsis);
    if (columns <= ellipsisColumns) {
        // No room for a mark: the start alone says more than a lone ellipsis.
        int used = 0;
        int end = 0;
        for (int i = 0; i < clusters.size() && used + clusterColumns(i) <= columns; ++i) {
            used += clusterColumns(i);
            end = clusters[i].first + clusters[i].second;
        }
        return text.left(end);
    }

    const int leftBudget = (columns - ellipsisColumns + 1) / 2;
    int left = 0; // clusters taken from the start
    int leftColumns = 0;
    while (left < clusters.size() && leftColumns + clusterColumns(left) <= leftBudget)
        leftColumns += clusterColumns(left++);
    // Whatever a wide character left unused on the left goes to the right.
    const int rightBudget = columns - ellipsisColumns - leftColumns;
    int right = clusters.size(); // first cluster kept at the end
    int rightColumns = 0;
    while (right > left && rightColumns + clusterColumns(right - 1) <= rightBudget)
        rightColumns += clusterColumns(--right);

    const int leftEnd = left == 0 ? 0 : clusters[left - 1].first + clusters[left - 1].second;
    const int rightStart = right == clusters.size() ? text.size() : clusters[right].first;
    return text.left(leftEnd) + ellipsis + text.mid(rightStart);
}

QString TextWidth::PadRight(const QString& text, int columns)
{
    return text + QString(std::max(0, columns - Columns(text)), QLatin1Char(' '));
}

QString TextWidth::PadLeft(const QString& text, int columns)
{
    return QString(std::max(0, columns - Columns(text)), QLatin1Char(' ')) + text;
}

QString TextWidth::Ellipsis()
{
    return OutputIsUtf8() ? QString(QChar(0x2026)) : QStringLiteral("...");
}

} // namespace Brenvik::Fetch
