#include "platform/cp932.h"

#include "net/cp932_text.h"

std::string ToCp932(const QString &text)
{
    // Code points, so that a character outside the BMP (a surrogate pair) is one "?", not two.
    return Utf32ToCp932(text.toStdU32String());
}

QString FromCp932(std::string_view bytes)
{
    return QString::fromStdString(Cp932ToUtf8Lenient(bytes));
}

qsizetype Cp932Length(const QString &text)
{
    return static_cast<qsizetype>(ToCp932(text).size());
}
