#pragma once

class QDialog;
class QWidget;

// The white background of the main window, its screens and the top-30 window. The palette sets
// only the window role, so the children that paint their own base (memos, edit fields) keep it.
void PaintWhite(QWidget *widget);

enum class CentreArea {
    PrimaryScreen,
    // The area that spans all monitors.
    Desktop,
};

// Centres window on area the first time it is shown, never above or left of 0,0; later showings
// leave it where it was. The move happens before the window is mapped, so it never shows
// elsewhere first.
void CentreWhenFirstShown(QWidget *window, CentreArea area);

// For dialogs without a cancel button: Esc would end them without their own close steps, so it
// does nothing.
void IgnoreEscape(QDialog *dialog);
