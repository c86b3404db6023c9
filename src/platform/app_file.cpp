/*
 * Joins name to the executable's folder, which Qt knows only once QCoreApplication exists.
 */
#include "platform/app_file.h"

#include <QCoreApplication>

QString AppFile(const QString &name)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
}
