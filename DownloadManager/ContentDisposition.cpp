/*
 * Extracts the file name from a Content-Disposition value in two stages. Parser walks the bytes
 * once and gathers the parameters under lower-cased names; ContentDispositionFileName then picks
 * one and turns its bytes into text. A syntax error at any point discards the whole header, while
 * a parameter that is repeated or does not decode only loses its own turn. Nothing is kept between
 * calls.
 */
#include "DownloadManager/ContentDisposition.h"


#include <map>
#include <optional>

namespace Brenvik::Util {

namespace {

// Far beyond any real name; a longer value is an attack on whoever shows it.
constexpr int kMaxValueBytes = 8192;

// Takes visible ASCII except the separators. '*' is not among them, so `filename*` is read as one
// name.
bool IsTokenChar(char c)
{
    // The unsigned copy matters where char is signed: byte 0xE9 would be negative there, and here
    // it must compare as 233 and be refused by the upper bound.
    static const char kSeparators[] = "()<>@,;:\\\"/[]?={} \t";
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127)
        return false;
    for (const char* s = kSeparators; *s != '\0'; ++s) {
        if (*s == c)
            return false;
    }
    return true;
}

// Reads the header as `type *( ";" name "=" value )`; nullopt when it is not that shape.
class Parser {
public:
    // Keeps a reference, so the bytes must outlive the parser.
    explicit Parser(const QByteArray& text) : m_text(text) {}

    // Good for one call per parser, since the position is not rewound.
    std::optional<std::multimap<QByteArray, QByteArray>> Parameters()
    {
        SkipBlanks();
        // The type, such as `attachment`, must be present, but its value is not kept: `inline`
        // gives a name just as well.
        if (Token().isEmpty())
            return std::nullopt;
        std::multimap<QByteArray, QByteArray> parameters;
        for (;;) {
            SkipBlanks();
            if (AtEnd())
                return parameters;
            if (m_text[m_at] != ';')
                return std::nullopt;
            ++m_at;
            SkipBlanks();
            if (AtEnd())
                return parameters; // a trailing ';' is harmless
            // Parameter names match without regard to case, so `FileName` and `filename` count as
            // the same parameter and as duplicates of each other.
            const QByteArray name = Token().toLower();
            SkipBlanks();
            if (name.isEmpty() || AtEnd() || m_text[m_at] != '=')
                return std::nullopt;
            ++m_at;
            SkipBlanks();
            // Value looks at the current byte without a bounds check, so the end of the text has
            // to be caught here first.
            std::optional<QByteArray> value = AtEnd() ? std::nullopt : Value();
            if (!value)
                return std::nullopt;
            // A multimap keeps repeated names side by side, which lets Single see that a parameter
            // was given twice.
            parameters.emplace(name, *value);
        }
    }

private:
    bool AtEnd() const { return m_at >= m_text.size(); }

    void SkipBlanks()
    {
        while (!AtEnd() && (m_text[m_at] == ' ' || m_text[m_at] == '\t'))
            ++m_at;
    }

    QByteArray Token()
    {
        const int start = m_at;
        while (!AtEnd() && IsTokenChar(m_text[m_at]))
            ++m_at;
        return m_text.mid(start, m_at - start);
    }

    // Reads a token or a quoted string. An unquoted value must have at least one character; a
    // quoted one may be empty.
    std::optional<QByteArray> Value()
    {
        if (m_text[m_at] != '"') {
            const QByteArray token = Token();
            if (token.isEmpty())
                return std::nullopt;
            return token;
        }
        ++m_at;
        QByteArray value;
        while (!AtEnd()) {
            const char c = m_text[m_at++];
            if (c == '"')
                return value;
            // A backslash makes the next byte literal, so a quote after it does not end the
            // string: `"a\"b"` yields a"b.
            if (c == '\\') {
                if (AtEnd())
                    return std::nullopt;
                value += m_text[m_at++];
            } else {
                value += c;
            }
        }
        return std::nullopt; // no closing quote
    }

    const QByteArray& m_text;
    int m_at = 0;
};

// Invalid or overlong sequences come back from Qt as U+FFFD, which does not encode to the same bytes.
std::optional<QString> DecodeUtf8(const QByteArray& bytes)
{
    // With the size: Qt 5 stops at a NUL otherwise.
    const QString text = QString::fromUtf8(bytes.constData(), bytes.size());
    // A U+FFFD that the sender really encoded survives the round trip and is accepted.
    if (text.toUtf8() != bytes)
        return std::nullopt;
    return text;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// RFC 8187 ext-value: charset "'" [ language ] "'" value-chars.
std::optional<QString> DecodeExtended(const QByteArray& value)
{
    // For `UTF-8''%41` the quotes are at 5 and 6, so the charset is `utf-8` and the encoded part
    // is `%41`. The language between the quotes is ignored.
    const int first = value.indexOf('\'');
    const int second = first < 0 ? -1 : value.indexOf('\'', first + 1);
    if (second < 0)
        return std::nullopt;
    const QByteArray charset = value.left(first).toLower();
    const QByteArray encoded = value.mid(second + 1);
    QByteArray bytes;
    for (int i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '%') {
            // Both digits must exist before they are read: in `ab%4` the '%' is at 2 and 2 + 2 is
            // not below the size 4, so decoding fails. A full `%41` gives 4 * 16 + 1 = 65, the
            // letter A.
            const int high = i + 2 < encoded.size() ? HexValue(encoded[i + 1]) : -1;
            const int low = high < 0 ? -1 : HexValue(encoded[i + 2]);
            if (low < 0)
                return std::nullopt;
            bytes += char(high * 16 + low);
            // The loop's own increment steps over the third character.
            i += 2;
        } else if (IsTokenChar(c)) {
            bytes += c;
        } else {
            return std::nullopt;
        }
    }
    // Each byte is a character in ISO-8859-1, so this branch cannot fail, unlike UTF-8.
    if (charset == "iso-8859-1")
        return QString::fromLatin1(bytes.constData(), bytes.size());
    if (charset != "utf-8")
        return std::nullopt;
    return DecodeUtf8(bytes);
}

std::optional<QByteArray> Single(const std::multimap<QByteArray, QByteArray>& parameters, const QByteArray& name)
{
    if (parameters.count(name) != 1)
        return std::nullopt;
    return parameters.find(name)->second;
}

} // namespace

QString ContentDispositionFileName(const QByteArray& headerValue)
{
    if (headerValue.size() > kMaxValueBytes)
        return {};
    const auto parameters = Parser(headerValue).Parameters();
    if (!parameters)
        return {};
    // An extended name that is absent, repeated, undecodable or empty falls through to the plain
    // one.
    if (const auto extended = Single(*parameters, "filename*")) {
        if (const auto name = DecodeExtended(*extended); name && !name->isEmpty())
            return *name;
    }
    const auto plain = Single(*parameters, "filename");
    if (!plain)
        return {};
    // Senders put raw UTF-8 here although the grammar says ISO-8859-1; take it when it decodes.
    const auto text = DecodeUtf8(*plain);
    // A lone byte 0xE9 is no valid UTF-8, so it ends up here as the Latin-1 letter é.
    return text ? *text : QString::fromLatin1(plain->constData(), plain->size());
}

} // namespace Brenvik::Util
