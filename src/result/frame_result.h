#pragma once

#include "net/http_client.h"

#include <QFrame>
#include <cstdint>
#include <memory>

class IniFile;
class QButtonGroup;
namespace Ui {
class TfraResult;
}

// The result screen: the last game's score and the form that registers it with the ranking
// server. One submission per game: the register button stays disabled until the form is reset.
class TfraResult : public QFrame
{
    Q_OBJECT
public:
    // settings: read afresh for every registration; not owned, and must outlive the frame.
    explicit TfraResult(const IniFile &settings, QWidget *parent = nullptr);
    ~TfraResult() override;

    void ShowResult(uint32_t correct, uint32_t miss, uint32_t percent);
    // The reset step of the way back to the intro screen.
    void resetRegistrationForm();

    // The registration's own client: tests point it at their loopback server; only the frame
    // sends requests with it.
    HttpClient &http() { return IdHTTP; }

signals:
    // cmdOpenRanking was clicked; the main window's fraResultcmdOpenRankingClick handles it.
    void openRankingClicked();
    // cmdBackToIntro was clicked; the main window's fraResultcmdBackToIntroClick handles it.
    void backToIntroClicked();

public slots:
    void cmdRegisterClick();

private:
    void setUpAppearance();
    void finishRegistration(const std::string &body);

    std::unique_ptr<Ui::TfraResult> m_ui;
    QButtonGroup *m_sexItems = nullptr;
    const IniFile &m_settings;
    HttpClient IdHTTP;

    uint32_t Points = 0;
    uint32_t CorrectPercent = 0;
};
