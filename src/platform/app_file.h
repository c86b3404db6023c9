#pragma once

#include <QString>

// The folder of the running executable with a trailing '/', followed by name. Media and the
// settings file are always found here, never in the current directory.
QString AppFile(const QString &name);
