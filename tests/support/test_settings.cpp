/*
 * Writes a small settings file into the temporary folder that the first base has already created,
 * and aborts the test program when it cannot be opened.
 */
#include "support/test_settings.h"

#include "platform/cp932.h"

#include <QFile>

TestSettings::TestSettings(const QString &rankingPath)
    : IniFile(folder.filePath(QStringLiteral("Hakodrop.ini")))
{
    write(rankingPath);
}

void TestSettings::write(const QString &rankingPath)
{
    QFile file(path());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write the settings file %s", qPrintable(path()));
    file.write("[Ranking]\r\nHost=127.0.0.1\r\n");
    // A null path leaves the key out; an empty one still writes "Path=".
    if (!rankingPath.isNull()) {
        // The file is CP932, as the program's own.
        file.write("Path=");
        file.write(ToCp932(rankingPath).c_str());
        file.write("\r\n");
    }
}
