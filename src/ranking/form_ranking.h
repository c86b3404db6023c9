#pragma once

#include "net/http_client.h"

#include <QDialog>
#include <memory>

class IniFile;
namespace Ui {
class TfrmRanking;
}

// The top-30 window: rows 0 to 29 of the online ranking, fetched one request per row. Created
// once and only hidden when closed; every opening reloads the list. Centred on the screen the
// first time it is shown; Esc does nothing, as the window has no cancel button. Its parent is the
// window it opens from, whose own parent is the veil.
class TfrmRanking : public QDialog
{
    Q_OBJECT
public:
    explicit TfrmRanking(const IniFile &settings, QWidget *parent = nullptr);
    ~TfrmRanking() override;

    // Both openers: show and raise this window, hide windowToHide when given (the main window's
    // "r a n k i n g"; the result screen passes nullptr), disable "reload", run the reload.
    void openFrom(QWidget *windowToHide);

    // The list's own client: tests point it at their loopback server and look at its connection;
    // only the window sends requests with it.
    HttpClient &http() { return IdHTTP; }

signals:
    // Every close, while this window is still on screen: the window it stood in for comes back
    // now, so that it is never left hidden behind nothing.
    void closing();

public slots:
    void cmdReloadClick();
    void cmdCloseClick();
    void lblAllRankingClick();
    // A rejection closes the window the same way as "close" does.
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void FormCloseQuery();

    // Held by pointer: the generated form header is private to the library.
    std::unique_ptr<Ui::TfrmRanking> ui;
    const IniFile &m_settings;
    HttpClient IdHTTP;
};
