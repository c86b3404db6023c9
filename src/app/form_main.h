#pragma once

#include "net/http_client.h"

#include <QDialog>
#include <QTimer>
#include <cstdint>
#include <memory>

class Clock;
class IniFile;
class QLabel;
class QToolButton;
class TfraGame;
class TfraIntro;
class TfraResult;
class TfrmRanking;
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
    // None of the references is owned; each must outlive the window.
    TfrmMain(const IniFile &settings, const Tuning &tuning, const Clock &clock,
             QWidget *parent = nullptr);
    ~TfrmMain() override;

    // The top-30 window, once it exists: opened by "r a n k i n g" and by the result screen.
    void setRankingWindow(TfrmRanking *ranking);

    // Asks whether the program may end; true lets the close go ahead.
    bool FormCloseQuery();

    void setVisible(bool visible) override;
    void done(int result) override;

    TfraIntro *fraIntro;
    TfraGame *fraGame;
    TfraResult *fraResult;
    QToolButton *cmdOpenRanking;
    QLabel *lblNow1st;
    QLabel *lblCopyright;
    QToolButton *cmdExit;
    // 60000 ms, running from creation until the process ends.
    QTimer tmrGetTopPoint;
    // The current-top line's own client; no other request shares it.
    HttpClient IdHTTP;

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
    void RefreshNow1st();

    std::unique_ptr<Ui::TfrmMain> m_ui;
    const IniFile &m_settings;
    const Tuning &m_tuning;
    const Clock &m_clock;
    TfrmRanking *m_ranking = nullptr;
    // Set while a confirmed close hides the window, the one hide that ends the modal run.
    bool m_closing = false;
};
