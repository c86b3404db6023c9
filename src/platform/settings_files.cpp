/*
 * One overload builds the candidate list purely from its arguments; the other gathers those from
 * the running system and passes them on.
 */
#include "platform/settings_files.h"

#include "platform/app_file.h"

#include <QDir>
#include <QFileInfo>

QStringList SettingsFiles(const QString &besideProgram, bool installed,
                          const QString &xdgConfigHome, const QString &home)
{
    if (!installed)
        return {besideProgram};
    // The XDG base directories: a relative or empty XDG_CONFIG_HOME is invalid and ignored.
    const QString configHome = !xdgConfigHome.isEmpty() && QDir::isAbsolutePath(xdgConfigHome)
        ? xdgConfigHome
        : home + QStringLiteral("/.config");
    // cleanPath merges doubled slashes: "/cfg/" gives "/cfg/hakodrop/Hakodrop.ini".
    return {QDir::cleanPath(configHome + QStringLiteral("/hakodrop/Hakodrop.ini")), besideProgram};
}

QStringList SettingsFiles()
{
    const QString beside = AppFile(QStringLiteral("Hakodrop.ini"));
    // isSymLink examines the link itself, so a link whose target is missing still counts as
    // installed.
    return SettingsFiles(beside, QFileInfo(beside).isSymLink(),
                         qEnvironmentVariable("XDG_CONFIG_HOME"), QDir::homePath());
}
