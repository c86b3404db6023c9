// Any bytes as the settings file, read for the keys the game asks for and for names with odd
// case, blanks and double-byte characters. The reader takes a path only, so the input is written
// to Hakodrop.ini in a directory of this process's own.
#include "platform/ini_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    static const QTemporaryDir directory;
    static const QString path = QDir(directory.path()).filePath(QStringLiteral("Hakodrop.ini"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            __builtin_trap();
        file.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size));
    }
    const IniFile settings(path);
    static const QString keys[][2] = {
        {QStringLiteral("Ranking"), QStringLiteral("Host")},
        {QStringLiteral("ranking"), QStringLiteral("PATH")},
        {QStringLiteral(" Ranking\t"), QStringLiteral("Host ")},
        {QStringLiteral("設定"), QStringLiteral("名前")},
        {QString(), QString()},
    };
    for (const auto &[section, key] : keys)
        settings.ReadSetting(section, key, QStringLiteral("default"));
    return 0;
}
