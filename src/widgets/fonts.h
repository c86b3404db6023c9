#pragma once

#include <QFont>
#include <QString>

// The Windows fonts the screens are designed with; RegisterFontSubstitutions maps each to a free
// font of the same kind on this system.
inline const QString kGothicFamily = QStringLiteral("ＭＳ Ｐゴシック");
inline const QString kCourierFamily = QStringLiteral("Courier New");
inline const QString kTrebuchetFamily = QStringLiteral("Trebuchet MS");

// Font sizes are character heights in pixels, not points.
QFont PixelFont(const QString &family, int pixels, bool bold = false);

// fontconfig knows no alias for the Japanese font, so every family is substituted explicitly.
// Called once, before any window exists.
void RegisterFontSubstitutions();
