#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

// libjpeg, with setjmp/longjmp error handling. Throws AppError "JPEG エラー #<msg_code>" for data
// that is not a readable JPEG, a corrupt-data warning included.
QImage DecodeJpeg(const QByteArray &data);
// Throws AppError "ファイル <path> は開けません" when the file cannot be opened.
QImage LoadJpegFile(const QString &path);
