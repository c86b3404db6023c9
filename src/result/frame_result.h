#pragma once

#include "ranking/http_client.h"

#include <QFrame>
#include <cstdint>

class IniFile;
class TfrmRanking;

// The result screen. Skeleton: the result screen's owner fills it in.
class TfraResult : public QFrame
{
    Q_OBJECT
public:
    explicit TfraResult(QWidget *parent = nullptr);
    ~TfraResult() override;

    // Wired once by the main window.
    void attach(const IniFile *settings, TfrmRanking *ranking);

    void ShowResult(uint32_t correct, uint32_t miss, uint32_t percent);
    // The reset step of the way back to the intro screen.
    void ResetRegistrationForm();

    uint32_t points() const { return Points; }
    uint32_t correctPercent() const { return CorrectPercent; }

    HttpClient IdHTTP;

signals:
    // cmdBackToIntro was clicked; the main window's fraResultcmdBackToIntroClick handles it.
    void backToIntroClicked();

public slots:
    void cmdRegisterClick();
    void cmdOpenRankingClick();

private:
    uint32_t Points = 0;
    uint32_t CorrectPercent = 0;
};
