#include "platform/ini_file.h"

#include "platform/cp932.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace {

// Longest value handed out, in CP932 bytes (the reader's buffer of 2048 holds its terminator).
constexpr qsizetype kMaxValueBytes = 2047;

bool IsBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

QStringView TrimBlanks(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

bool IsCp932LeadByte(unsigned char byte)
{
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

// Cuts value to at most kMaxValueBytes in its CP932 form, at a character boundary: a double-byte
// character that would straddle the limit is dropped whole rather than split into a stray lead
// byte.
QString CapValue(const QString &value)
{
    const std::string bytes = ToCp932(value);
    if (static_cast<qsizetype>(bytes.size()) <= kMaxValueBytes)
        return value;
    // Every character of value gave one or two bytes (two exactly when the first is a lead
    // byte), so walking the bytes counts the characters that fit.
    qsizetype byte = 0;
    qsizetype characters = 0;
    while (byte < static_cast<qsizetype>(bytes.size())) {
        const qsizetype width = IsCp932LeadByte(static_cast<unsigned char>(bytes[byte])) ? 2 : 1;
        if (byte + width > kMaxValueBytes)
            break;
        byte += width;
        ++characters;
    }
    const QList<uint> ucs4 = value.toUcs4();
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(ucs4.constData()), characters);
}

QString ValueOf(QStringView raw)
{
    QStringView value = TrimBlanks(raw);
    if (value.size() >= 2 && value.front() == value.back()
        && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')))
        value = value.mid(1, value.size() - 2);
    return CapValue(value.isEmpty() ? QStringLiteral("") : value.toString());
}

} // namespace

IniFile::IniFile(QString path)
    : m_files {std::move(path)}
{
}

IniFile::IniFile(QStringList files)
    : m_files(std::move(files))
{
}

QString IniFile::path() const
{
    for (const QString &file : m_files) {
        if (QFileInfo::exists(file))
            return file;
    }
    return m_files.isEmpty() ? QString() : m_files.last();
}

QString IniFile::ReadSetting(const QString &section, const QString &key,
                             const QString &defaultValue) const
{
    // Read afresh every time: an edit of the file counts from the next read on.
    QFile file(path());
    if (!file.open(QIODevice::ReadOnly))
        return defaultValue;
    const QByteArray bytes = file.readAll();
    // Decoding the whole file first keeps '[', ']' and '=' from being found inside a double-byte
    // character, whose second byte may have any of those values.
    const QString text = FromCp932(std::string_view(bytes.constData(), bytes.size()));

    bool inSection = false;
    bool sectionSeen = false;
    for (QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QStringView trimmed = TrimBlanks(line);
        if (trimmed.startsWith(QLatin1Char('['))) {
            // Only the first section of that name is searched.
            if (sectionSeen)
                return defaultValue;
            qsizetype close = trimmed.indexOf(QLatin1Char(']'));
            if (close < 0)
                close = trimmed.size();
            inSection =
                TrimBlanks(trimmed.mid(1, close - 1)).compare(section, Qt::CaseInsensitive) == 0;
            sectionSeen = inSection;
            continue;
        }
        if (!inSection)
            continue;
        const qsizetype equals = trimmed.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        if (TrimBlanks(trimmed.left(equals)).compare(key, Qt::CaseInsensitive) == 0)
            return ValueOf(trimmed.mid(equals + 1));
    }
    return defaultValue;
}
