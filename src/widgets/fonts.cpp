/*
 * Builds fonts sized in pixels and registers the families Qt falls back on when a requested one is
 * not installed.
 */
#include "widgets/fonts.h"

QFont PixelFont(const QString &family, int pixels, bool bold)
{
    QFont font(family);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

void RegisterFontSubstitutions()
{
    QFont::insertSubstitution(kGothicFamily, QStringLiteral("IPAPGothic"));
    QFont::insertSubstitution(kCourierFamily, QStringLiteral("Liberation Mono"));
    QFont::insertSubstitution(kTrebuchetFamily, QStringLiteral("DejaVu Sans"));
}
