#pragma once

#include <QString>
#include <QStringList>

// The settings file, read afresh at every call (an edit takes effect at the next read). Of
// several candidate files the first that exists at the time of the read is the one read, whole:
// its keys never mix with another's. Section
// and key names match without regard to case; a value is trimmed of blanks and tabs, a matching
// pair of quotes is removed, at most 2047 bytes are kept, and bytes are read as CP932. A missing
// file, section or key gives the default; a present, empty key gives the empty text.
class IniFile
{
public:
    explicit IniFile(QString path);
    // files: the candidates, the one that wins first; at least one.
    explicit IniFile(QStringList files);
    QString ReadSetting(const QString &section, const QString &key,
                        const QString &defaultValue) const;
    // The file a read would take now: the first candidate that exists, or else the last.
    QString path() const;
    const QStringList &files() const { return m_files; }

private:
    QStringList m_files;
};
