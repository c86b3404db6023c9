#pragma once

#include "net/http_client.h"

#include <QDialog>
#include <QTimer>
#include <cstdint>
#include <memory>

class IniFile;
class TfraGame;
class TfraIntro;
class TfraResult;
struct Tuning;
namespace Ui {
class TfrmMain;
}

// The window the player uses: one of the intro, game and result screens above a strip with the
// ranking button, the current-top line, the copyright line and "exit". It runs modally from the
// splash's hand-over until a confirmed close; hiding it for the top-30 window does not end that
// run.
class TfrmMain : public QDialog
{
    Q_OBJECT
public:
    // Neither reference is owned; each must outlive the window.
    TfrmMain(const IniFile &settings, const Tuning &tuning, QWidget *parent = nullptr);
    ~TfrmMain() override;

    // Asks whether the program may end; true lets the close go ahead.
    bool FormCloseQuery();

    void setVisible(bool visible) override;
    void done(int result) override;

    // The current-top line's own client: tests point it at their loopback server and look at its
    // connection; only the window sends requests with it.
    HttpClient &http() { return IdHTTP; }

signals:
    // "r a n k i n g" passes this window, which the top-30 window then stands in for; the result
    // screen's button passes nullptr, and this window stays up beside it.
    void openRankingRequested(QWidget *windowToHide);

public slots:
    void FormShow();
    void tmrGetTopPointTimer();
    void lblNow1stClick();
    void fraIntrocmdStartClick();
    void fraGameGameEnded(uint32_t correct, uint32_t miss, uint32_t percent);
    void fraResultcmdOpenRankingClick();
    void fraResultcmdBackToIntroClick();
    void cmdOpenRankingClick();
    void cmdExitClick();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void FormCreate();
    // The current-top line's refresh, on every showing and every tick.
    void refreshNow1st();

    const IniFile &m_settings;
    const Tuning &m_tuning;
    // 60000 ms, running from creation until the process ends; a child, found by its name.
    QTimer tmrGetTopPoint;
    // The current-top line's own client; no other request shares it.
    HttpClient IdHTTP;
    // The three screens, built here rather than in the form, since they take the settings and
    // the tuning values.
    TfraIntro *fraIntro = nullptr;
    TfraGame *fraGame = nullptr;
    TfraResult *fraResult = nullptr;
    std::unique_ptr<Ui::TfrmMain> m_ui;
    // Set while a confirmed close hides the window, the one hide that ends the modal run.
    bool m_closing = false;
};
