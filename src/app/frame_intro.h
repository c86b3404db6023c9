#pragma once

#include <QFrame>
#include <QStringList>
#include <memory>

class QLabel;
class QPlainTextEdit;
class QToolButton;
namespace Ui {
class TfraIntro;
}

// The intro screen: the title, how to play, and the start button, whose click the main window
// handles.
class TfraIntro : public QFrame
{
    Q_OBJECT
public:
    explicit TfraIntro(QWidget *parent = nullptr);
    ~TfraIntro() override;

    // The lines of txtDescription, in order.
    static QStringList descriptionLines();

    QLabel *lblTitle;
    QPlainTextEdit *txtDescription;
    QLabel *lblStart;
    QToolButton *cmdStart;

private:
    std::unique_ptr<Ui::TfraIntro> m_ui;
};
