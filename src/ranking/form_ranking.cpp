#include "ranking/form_ranking.h"

TfrmRanking::TfrmRanking(const IniFile &, QWidget *parent)
    : QDialog(parent)
{
}

TfrmRanking::~TfrmRanking() = default;

void TfrmRanking::setMainWindow(QWidget *) { }

void TfrmRanking::Open(QWidget *) { }

void TfrmRanking::cmdReloadClick() { }

void TfrmRanking::cmdCloseClick() { }

void TfrmRanking::lblAllRankingClick() { }
