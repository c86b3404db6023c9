#include "game/frame_game.h"

TfraGame::TfraGame(QWidget *parent)
    : QFrame(parent)
{
}

TfraGame::~TfraGame() = default;

void TfraGame::attach(const Tuning *, const Clock *, TfraResult *) { }

void TfraGame::startCountdown() { }
