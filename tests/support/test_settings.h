#pragma once

#include "platform/ini_file.h"

#include <QString>
#include <QTemporaryDir>

namespace detail {
// Comes first among the bases, so the folder exists before the file is named.
struct SettingsFolder
{
    QTemporaryDir folder;
};
} // namespace detail

// A Hakodrop.ini of the test's own, in a temporary folder. [Ranking] Host is 127.0.0.1, where the
// loopback servers listen; Path is written only when given, so that the default applies without.
class TestSettings : private detail::SettingsFolder, public IniFile
{
public:
    explicit TestSettings(const QString &rankingPath = QString());
    // Writes the file afresh; readers see it at their next read.
    void write(const QString &rankingPath);
};
