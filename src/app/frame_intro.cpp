/*
 * Builds the intro screen from its generated form, then sets the fonts, colours and text in code.
 * The description is assembled from a static list of lines, so it can be read without creating the
 * frame. Nothing here reacts to the start button; the main window connects to it through the
 * public pointer.
 */
#include "app/frame_intro.h"

#include "ui_frame_intro.h"
#include "widgets/fonts.h"
#include "widgets/label_fit.h"
#include "widgets/window_setup.h"

#include <QFont>
#include <QPalette>

TfraIntro::TfraIntro(QWidget *parent)
    : QFrame(parent)
    , m_ui(std::make_unique<Ui::TfraIntro>())
{
    m_ui->setupUi(this);
    // These pointers have no initialiser, so they are valid only after setupUi has created the
    // widgets.
    lblTitle = m_ui->lblTitle;
    txtDescription = m_ui->txtDescription;
    lblStart = m_ui->lblStart;
    cmdStart = m_ui->cmdStart;

    PaintWhite(this);

    lblTitle->setFont(PixelFont(kCourierFamily, 32, true));
    txtDescription->setFont(PixelFont(kGothicFamily, 19));
    lblStart->setFont(PixelFont(kGothicFamily, 21));
    cmdStart->setFont(PixelFont(kTrebuchetFamily, 21));

    // The memo keeps the system's window colour rather than the frame's white.
    txtDescription->setBackgroundRole(QPalette::Base);
    txtDescription->setPlainText(descriptionLines().join(QLatin1Char('\n')));

    FitLabel(lblTitle);
    FitLabel(lblStart);
}

// Defined here, where Ui::TfraIntro is complete: the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
TfraIntro::~TfraIntro() = default;

QStringList TfraIntro::descriptionLines()
{
    // Line breaks are placed by hand, even inside a word: "ゲ" ends the third entry and "ームです。"
    // opens the fourth. An empty QString gives a blank line.
    return {
        QStringLiteral("Hakodropへようこそ。"),
        QString(),
        QStringLiteral("このゲームは、落ちてくる箱をいくら叩けるか、という本当に単純なゲ"),
        QStringLiteral("ームです。"),
        QString(),
        QStringLiteral("しかし、それほど単純でも、熱中してしまうゲームです！"),
        QString(),
        QStringLiteral("＊ルール＊"),
        QStringLiteral("「Let's Play!!!」ボタンを押すと、３秒のカウントダウンが始まります。"),
        QStringLiteral("その後、「？」マークの箱が落ちてきますので、それをクリックしてくだ"),
        QStringLiteral("さい。"),
        QStringLiteral("成功すると、一瞬「！」マークの箱に変わった後、消えていきます。"),
        QStringLiteral("失敗すると、画面真ん中に「Bad!」の表示が出ます。"),
        QStringLiteral("制限時間は30秒！終了すると結果画面が表示されます。"),
        QStringLiteral("正解率が低いとブーイングだよ？（笑）"),
        QString(),
        QStringLiteral("是非楽しんでください。"),
        QString(),
        QString(),
        // The sounds are our own work, so the credit names us and the script that makes them.
        QStringLiteral("効果音は、Hakodropの開発者が自分たちで合成したものです。"),
        QStringLiteral("作り方はソースの assets/make_assets.py にあります。"),
        QStringLiteral("遊んでくださって、ありがとうございます！"),
    };
}
