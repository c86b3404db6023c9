#include "result/frame_result.h"

TfraResult::TfraResult(QWidget *parent)
    : QFrame(parent)
{
}

TfraResult::~TfraResult() = default;

void TfraResult::attach(const IniFile *, TfrmRanking *) { }

void TfraResult::ShowResult(uint32_t, uint32_t, uint32_t) { }

void TfraResult::ResetRegistrationForm() { }

void TfraResult::cmdRegisterClick() { }

void TfraResult::cmdOpenRankingClick() { }
