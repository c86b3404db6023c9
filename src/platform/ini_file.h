#pragma once

#include <QString>

// The settings file, read afresh at every call (an edit takes effect at the next read). Section
// and key names match without regard to case; a value is trimmed of blanks and tabs, a matching
// pair of quotes is removed, at most 2047 bytes are kept, and bytes are read as CP932. A missing
// file, section or key gives the default; a present, empty key gives the empty text.
class IniFile
{
public:
    explicit IniFile(QString path);
    QString ReadSetting(const QString &section, const QString &key,
                        const QString &defaultValue) const;
    const QString &path() const { return m_path; }

private:
    QString m_path;
};
