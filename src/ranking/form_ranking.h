#pragma once

#include "ranking/http_client.h"

#include <QDialog>

class IniFile;

// The top-30 window. Skeleton: the window's owner fills it in.
class TfrmRanking : public QDialog
{
    Q_OBJECT
public:
    explicit TfrmRanking(const IniFile &settings, QWidget *parent = nullptr);
    ~TfrmRanking() override;

    // The main window, shown again when this window closes.
    void setMainWindow(QWidget *mainWindow);

    // Both openers: show and raise this window, hide windowToHide when given (the main window's
    // "r a n k i n g"; the result screen passes nullptr), disable "reload", run the reload.
    void Open(QWidget *windowToHide);

    HttpClient IdHTTP;

public slots:
    void cmdReloadClick();
    void cmdCloseClick();
    void lblAllRankingClick();
};
