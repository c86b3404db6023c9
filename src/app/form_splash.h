#pragma once

#include <QTimer>
#include <QWidget>
#include <memory>

class QDialog;
class QFrame;
class QLabel;
namespace Ui {
class TfrmSplash;
}

// The title picture for the first seconds. Its timer runs from creation, not from showing: the
// splash stays up for 3000 ms less the rest of start-up, then hands over to the main window. It is
// centred on the area that spans all monitors the first time it is shown.
class TfrmSplash : public QWidget
{
    Q_OBJECT
public:
    explicit TfrmSplash(QWidget *parent = nullptr);
    ~TfrmSplash() override;

    // The window that the hand-over runs modally.
    void setMainWindow(QDialog *mainWindow);
    // True from the hand-over on.
    bool handedOver() const { return m_handedOver; }

    QFrame *fraBase;
    QLabel *imgTitle;
    QLabel *lblVersion;
    // 3000 ms, running from creation.
    QTimer Timer;

public slots:
    void TimerTimer();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void FormClose();

    std::unique_ptr<Ui::TfrmSplash> m_ui;
    QDialog *m_mainWindow = nullptr;
    bool m_handedOver = false;
};
