#pragma once

#include <QString>
#include <QStringList>

// The settings files of the game, the one that wins first. An installed game's settings beside
// its executable are a link to the system's file (/etc/hakodrop/Hakodrop.ini); there the
// player's own file, hakodrop/Hakodrop.ini under the XDG configuration folder, comes first, so
// that a player can point the game at another ranking without root. A game that is not
// installed (a build, an unpacked copy) has only the file beside it. The current folder never
// counts.
QStringList SettingsFiles(const QString &besideProgram, bool installed,
                          const QString &xdgConfigHome, const QString &home);

// The same for the running program: beside AppFile, installed when that file is a link, with
// XDG_CONFIG_HOME and the home folder of the environment.
QStringList SettingsFiles();
