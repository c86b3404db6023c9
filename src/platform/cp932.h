#pragma once

#include <QString>
#include <string>
#include <string_view>

// Code page 932 through glibc iconv ("CP932", never "SHIFT_JIS": they differ on ～, ① and more).
// A character with no CP932 form becomes "?", as the Windows conversion does.
std::string ToCp932(const QString &text);
// Bytes that are not valid CP932 become U+FFFD.
QString FromCp932(std::string_view bytes);
// Number of CP932 bytes of text (the unit of the edit fields' maximum lengths).
qsizetype Cp932Length(const QString &text);
