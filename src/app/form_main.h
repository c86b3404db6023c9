#pragma once

#include "net/http_client.h"

#include <QDialog>
#include <QTimer>
#include <cstdint>
#include <memory>

class IniFile;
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

    // 60000 ms, running from creation until the process ends.
    QTimer tmrGetTopPoint;
    // The current-top line's own client; no other request shares it.
    HttpClient IdHTTP;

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
    void RefreshNow1st();

    std::unique_ptr<Ui::TfrmMain> m_ui;
    const IniFile &m_settings;
    const Tuning &m_tuning;
    // Set while a confirmed close hides the window, the one hide that ends the modal run.
    bool m_closing = false;
};
