#pragma once

#include <QString>

class HttpClient;
class IniFile;
class QLabel;
class QLocale;
class QTime;
class QWidget;

// The first text of the current-top line, until a refresh succeeds.
inline const QString kCurrentTopFirstText = QStringLiteral("ただいまのトップ： <データ取得中...>");

// The system's long time format: hour with or without a leading zero, two-digit minutes and
// seconds, the time separator, and on a 12-hour clock the morning/afternoon marker; never a
// time zone.
QString LongTimeText(const QTime &time, const QLocale &locale);
// "ただいまのトップ： " + points + " ポイントです（" + time + "更新）"
QString CurrentTopCaption(const QString &points, const QString &timeText);

// The main window's refresh: lets pending events run, then Host from settings, Connect(30000),
// row 0, the caption with the clock's time; Disconnect whether or not it fails. A failure leaves
// the label as it was and propagates.
void RefreshCurrentTop(HttpClient &http, const IniFile &settings, QLabel &lblNow1st);
// The same with the time written for locale instead of the system's regional settings.
void RefreshCurrentTop(HttpClient &http, const IniFile &settings, QLabel &lblNow1st,
                       const QLocale &locale);

// The ranking-page link of both windows: confirmation, then "Path" + "list_ranking.php".
void OpenRankingPage(QWidget *owner, const IniFile &settings);
