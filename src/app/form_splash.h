#pragma once

#include <QTimer>
#include <QWidget>
#include <memory>

namespace Ui {
class TfrmSplash;
}

// The title picture for the first seconds. Its timer runs from creation, not from showing: the
// splash stays up for 3000 ms less the rest of start-up, then hands over to the main window. It is
// centred on the area that spans all monitors the first time it is shown. Closing it ends the
// program.
class TfrmSplash : public QWidget
{
    Q_OBJECT
public:
    explicit TfrmSplash(QWidget *parent = nullptr);
    ~TfrmSplash() override;

    // True from the hand-over on.
    bool handedOver() const { return m_handedOver; }

    // 3000 ms, running from creation.
    QTimer Timer;

signals:
    // The splash is gone for good; the receiver runs the main window, and every later event of
    // the program is handled inside it. The program ends once it returns.
    void handOver();

public slots:
    void TimerTimer();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void FormClose();

    std::unique_ptr<Ui::TfrmSplash> m_ui;
    bool m_handedOver = false;
};
