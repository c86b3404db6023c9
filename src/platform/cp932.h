#pragma once

#include <QString>
#include <string>
#include <string_view>

// Qt strings to and from code page 932, by the protocol library's converter (net/cp932_text.h),
// so that the game and the server read and write the bytes alike.
// A character with no CP932 form becomes "?", as the Windows conversion does.
std::string ToCp932(const QString &text);
// Bytes that are not valid CP932 become U+FFFD.
QString FromCp932(std::string_view bytes);
// Number of CP932 bytes of text (the unit of the edit fields' maximum lengths).
qsizetype Cp932Length(const QString &text);
